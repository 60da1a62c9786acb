// LAZ fixtures of the layered form written by other software, read through
// LazRecordReader (COPC files as plain LAZ files, by their chunk table): the
// records decode to the fixture's digest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "laz_test_files.hpp"
#include "support/oracle.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/common/io.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::laz {
namespace {

using files_testing::LasInfo;

// Layered files and COPC files; the pointwise fixtures are checked byte for
// byte in pointwise_test.cpp. Digests as the oracle reports them for the
// fixtures (fixtures/MANIFEST.md), so only our output needs an oracle run.
struct Fixture {
    const char* path;
    const char* digest;
};
const Fixture kFixtures[] = {
    {"copc.js/ellipsoid-1.4.laz", "100000-47251f23085b01a4-3174c14710f6bfba"},
    {"laspy/1_4_w_evlr.laz", "1000-ff3e2c2be5fb1324-c77217bcb2afbc1c"},
    {"pdal/las_with_several_extra_byte_bloc.laz", "697721-7745743dbfa2712c-91764e9b011c5046"},
    {"pdal/1.2-with-color.copc.laz", "1065-2a2b0465a45d7f68-9c1ade4ce1050472"},
    {"pdal/lone-star.copc.laz", "518862-ed6c5c2bb3e101e7-1811cda60c2193ad"},
    {"pdal/autzen_clip_4326.copc.laz", "28-d5a3da2661c309d2-327b56813bb10d5c"},
    {"laspy/simple_with_page.copc.laz", "1065-2a2b0465a45d7f68-9c1ade4ce1050472"},
    {"copc.js/ellipsoid.copc.laz", "100000-2ffa93355b6f2d9c-2a1fe5c38122c590"},
};

TEST(LazChunkFixtures, LayeredAndCopcFixturesDecodeToTheirDigests) {
    TEVO_REQUIRE_ORACLE();
    const std::string dir = tevo::testing::scratch_dir("laz_fixture_digests");
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.path);
        LasInfo laz;
        ASSERT_EQ(files_testing::load_las(tevo::testing::fixture(f.path), laz), "");
        std::vector<uint8_t> records;
        ASSERT_EQ(files_testing::decode_all(laz, records), "");
        const std::string out = dir + "/plain.las";
        files_testing::write_file(out, files_testing::plain_copy(laz, records));
        EXPECT_EQ(tevo::testing::oracle_digest(out), f.digest);
    }
}

}  // namespace
}  // namespace tevo::laz
