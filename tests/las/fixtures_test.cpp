// Files written by other software go through our reader and writer; the
// independent oracle judges the result.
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

// Copies every .las fixture twice, leaving out the two that MustRejectFixturesFailWithOurTexts
// expects to fail, and later hands each source and copy pair to the oracle.
TEST(LasFixtures, EveryPlainFixtureCopiesToLasAndLazFilesTheOracleFindsEqual) {
    TEVO_REQUIRE_ORACLE();
    const auto files = fixtures_with(".las", {"1.2-with-color-clipped.las", "bad_vlr_count.las"});
    // At least 15 fixtures must be found, so an empty or moved fixture folder fails here instead
    // of passing with no work.
    ASSERT_GE(files.size(), 15u);
    const std::string dir = scratch_dir("las_fixture_copies");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& rel : files) {
        SCOPED_TRACE(rel);
        const std::string out = dir + "/" + fs::path(rel).filename().string();
        // The count that copy_points returns is checked below against both headers.
        const uint64_t n = copy_points(fixture(rel), out);
        pairs.push_back({fixture(rel), out});
        Header h;
        // The second copy fills h with the header it wrote, and that header decides whether the
        // oracle can read this LAZ.
        copy_points(fixture(rel), out + ".laz", &h);
        if (oracle_decodes_laz(h)) {
            pairs.push_back({fixture(rel), out + ".laz"});
        } else {
            // Our own reading of our LAZ stands in for the oracle's.
            auto a = Reader::open(fixture(rel)).value();
            auto b = Reader::open(out + ".laz").value();
            Point pa, pb;
            // Point by point: the copy must hold a point wherever the source does, and none after
            // the source's last.
            while (a.read_into(pa) == ReadStatus::Point) {
                ASSERT_EQ(b.read_into(pb), ReadStatus::Point);
                ASSERT_EQ(pa, pb);
            }
            EXPECT_EQ(b.read_into(pb), ReadStatus::End);
        }

        // Everything but the recomputed counts and box is carried over as read.
        auto a = Reader::open(fixture(rel)).value();
        auto b = Reader::open(out).value();
        const Header &ha = a.header(), &hb = b.header();
        // Both headers must announce exactly the number of points copied.
        EXPECT_EQ(hb.number_of_points, n);
        EXPECT_EQ(ha.number_of_points, n);
        EXPECT_EQ(hb.version, ha.version);
        EXPECT_EQ(hb.point_format, ha.point_format);
        EXPECT_EQ(hb.transforms, ha.transforms);
        EXPECT_EQ(hb.guid, ha.guid);
        EXPECT_EQ(hb.global_encoding, ha.global_encoding);
        EXPECT_EQ(hb.file_source_id, ha.file_source_id);
        EXPECT_EQ(hb.system_identifier, ha.system_identifier);
        EXPECT_EQ(hb.generating_software, ha.generating_software);
        EXPECT_EQ(hb.vlrs, ha.vlrs);
        EXPECT_EQ(hb.evlrs, ha.evlrs);
        EXPECT_EQ(hb.padding, ha.padding);
        EXPECT_EQ(hb.vlr_padding, ha.vlr_padding);
    }
    // All oracle runs start together after the loop; compare_all returns them in the order of
    // pairs, so runs[i] belongs to pairs[i].
    const auto runs = compare_all(pairs);
    for (size_t i = 0; i < runs.size(); ++i)
        EXPECT_EQ(runs[i].exit_code, 0) << pairs[i].second << "\n" << runs[i].out << runs[i].err;
}

// Converts legacy files to extended formats (format 1 to 6, other formats to 7, as copy_points
// does with to_extended) and expects a clean oracle comparison, except for a file that holds class
// 12.
TEST(LasFixtures, LegacyToExtendedKeepsTheOracleDigest) {
    TEVO_REQUIRE_ORACLE();
    const std::string dir = scratch_dir("las_legacy_to_extended");
    struct Row {
        const char* source;
        uint8_t target;
        bool overlap_class;  // holds points of the legacy overlap class 12
    };
    for (auto row : {Row{"laz-perf/point-time.las", 6, false}, Row{"laz-perf/point-color-time.las", 7, false},
                     Row{"pdal/mvk-thin.las", 6, true}, Row{"laz-perf/extrabytes.las", 7, false}}) {
        SCOPED_TRACE(row.source);
        const std::string out = dir + "/" + fs::path(row.source).stem().string() + ".las";
        Header h;
        copy_points(fixture(row.source), out, &h, true);
        // h is the header as written, and the target format is checked again below as it is read
        // back.
        EXPECT_EQ(h.point_format.to_u8().value(), row.target);
        auto run = run_oracle("compare.mjs", {"--with-scan-angle", fixture(row.source), out});
        if (!row.overlap_class) {
            EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        } else {
            // Class 12 became class 0 with the overlap flag (which the digest
            // leaves out): the class is all that differs, and its counts moved.
            EXPECT_EQ(run.report["differences"],
                      nlohmann::json({"fields whose values differ: classification", "classification histograms differ"}))
                << run.out;
            auto source = run_oracle("digest-las.mjs", {fixture(row.source)}).report["points"]["classCounts"];
            auto copied = run_oracle("digest-las.mjs", {out}).report["points"]["classCounts"];
            ASSERT_TRUE(source.contains("12"));
            EXPECT_FALSE(copied.contains("12"));
            // Every class-12 point must land in class 0: with 5 points in class 0 and 3 in class
            // 12 in the source, the copy holds 8 in class 0.
            EXPECT_EQ(copied.value("0", 0), source.value("0", 0) + source["12"].get<int>());
            // With classes 0 and 12 removed, every other class count must be unchanged.
            source.erase("12");
            source.erase("0");
            copied.erase("0");
            EXPECT_EQ(copied, source);
        }
        auto written = Reader::open(out);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(written->header().point_format.to_u8().value(), row.target);
        EXPECT_EQ(written->header().version, (Version{1, 4}));
    }
}

// The clipped file opens; its damage shows only when the 1065th record cannot be read.
TEST(LasFixtures, MustRejectFixturesFailWithOurTexts) {
    // Header announces 1065 records, the file holds 1064.
    auto clipped = Reader::open(fixture("pdal/1.2-with-color-clipped.las"));
    ASSERT_TRUE(clipped) << clipped.error();
    Point p;
    uint64_t n = 0;
    ReadStatus st;
    while ((st = clipped->read_into(p)) == ReadStatus::Point) ++n;
    EXPECT_EQ(n, 1064u);
    // After the Error the reader reports End, not another Error.
    ASSERT_EQ(st, ReadStatus::Error);
    EXPECT_EQ(clipped->error(), "failed to fill whole buffer");
    EXPECT_EQ(clipped->read_into(p), ReadStatus::End);

    struct Row {
        const char* file;
        const char* text;
    };
    // These two fixtures fail at open, with the same short-read text.
    for (auto row : {Row{"pdal/bad_vlr_count.las", "failed to fill whole buffer"},
                     Row{"copc-validator/bad-ellipsoid.copc.laz", "failed to fill whole buffer"}}) {
        auto r = Reader::open(fixture(row.file));
        ASSERT_FALSE(r) << row.file;
        EXPECT_EQ(r.error(), row.text) << row.file;
    }
}

// LASzip 1.2 wrote this file (non-chunked, version-1 items) from the points
// of its plain twin; no oracle here reads it, so the twin stands in.
TEST(LasFixtures, TheNonChunkedLazOfTheFirstLaszipReleasesReadsAsItsLasTwin) {
    auto laz = Reader::open(fixture("pdal/simple-laszip-compressor-version-1.2r0.laz"));
    ASSERT_TRUE(laz) << laz.error();
    auto las = Reader::open(fixture("pdal/1.2-with-color.las"));
    ASSERT_TRUE(las) << las.error();
    EXPECT_EQ(laz->header().number_of_points, 1065u);
    // Compares only the low six bits, where the format number sits apart from the compression
    // bits.
    EXPECT_EQ(laz->header().point_format.to_u8().value() & 0x3F, 3);
    Point a, b;
    uint64_t n = 0;
    ReadStatus st;
    // The LAS twin leads, and the LAZ must yield each of its points equal under Point's ==.
    while ((st = las->read_into(a)) == ReadStatus::Point) {
        ASSERT_EQ(laz->read_into(b), ReadStatus::Point) << "point " << n << ": " << laz->error();
        ASSERT_EQ(a, b) << "point " << n;
        ++n;
    }
    EXPECT_EQ(st, ReadStatus::End);
    EXPECT_EQ(n, 1065u);
    // The LAZ holds no point past the 1065 of its twin.
    EXPECT_EQ(laz->read_into(b), ReadStatus::End);
}

}  // namespace
}  // namespace tevo::las
