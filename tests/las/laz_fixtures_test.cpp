// Every LAZ fixture other software wrote, decompressed by our reader: the
// oracle must find the same points. Two million points in all, so this runs
// in the normal build only (label "interop"), not under the sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "fixture_copy.hpp"
#include "support/oracle.hpp"
#include "tevo/las/reader.hpp"
#include "tevo/las/writer.hpp"

namespace tevo::las {
namespace {

namespace fs = std::filesystem;
using namespace fixture_testing;

TEST(LasReaderLazFixtures, EveryLazFixtureReadsToThePointsTheOracleReads) {
    TEVO_REQUIRE_ORACLE();
    const auto files = fixtures_with(".laz", {"bad-ellipsoid.copc.laz", "simple-laszip-compressor-version-1.2r0.laz"});
    ASSERT_GE(files.size(), 15u);
    const std::string dir = scratch_dir("laz_fixture_reads");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& rel : files) {
        SCOPED_TRACE(rel);
        const std::string out = dir + "/" + fs::path(rel).filename().string() + ".las";
        Header h;
        const uint64_t n = copy_points(fixture(rel), out, &h);
        EXPECT_EQ(n, h.number_of_points);
        if (oracle_decodes_laz(h)) pairs.push_back({fixture(rel), out});
    }
    const auto runs = compare_all(pairs);
    for (size_t i = 0; i < runs.size(); ++i)
        EXPECT_EQ(runs[i].exit_code, 0) << pairs[i].first << "\n" << runs[i].out << runs[i].err;
}

}  // namespace
}  // namespace tevo::las
