/*
 * Checks derive_output_path against pairs of input and expected output. A final ".laz" or ".las",
 * in either case, becomes ".copc.laz", and a lower-case ".copc.laz" is kept. A name with no
 * extension, a dot-file or a bare "/" gets ".copc.laz" appended.
 */
#include "tevo/convert/paths.hpp"

#include <gtest/gtest.h>

namespace tevo::convert {
namespace {

TEST(DeriveOutputPath, Examples) {
    const std::pair<const char*, const char*> cases[] = {
        {"/data/scan.laz", "/data/scan.copc.laz"},
        {"/data/scan.LAS", "/data/scan.copc.laz"},
        {"/data/tile.copc.laz", "/data/tile.copc.laz"},  // the input's own path; the run refuses it
        {"/data/tile.COPC.laz", "/data/tile.COPC.copc.laz"},
        {"/data/noext", "/data/noext.copc.laz"},
        {"/data/.laz", "/data/.laz.copc.laz"},
        {"a.laz", "a.copc.laz"},
        {"dir/a.b.las", "dir/a.b.copc.laz"},
        {"/scan.laz", "/scan.copc.laz"},
        {"/", "/.copc.laz"},
    };
    // The input is streamed into the failure message, so a failing row names itself.
    for (const auto& [in, out] : cases) EXPECT_EQ(derive_output_path(in), out) << in;
}

}  // namespace
}  // namespace tevo::convert
