// convert_file on real files written by other software and on larger
// generated files, checked with the independent oracle and PROJ's cs2cs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "convert_test_support.hpp"
#include "las/fixture_copy.hpp"
#include "support/oracle.hpp"
#include "test_las.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/crs/reader.hpp"
#include "tevo/pipeline/progress.hpp"

namespace tevo::convert {
namespace {

namespace fs = std::filesystem;
using app::Json;
using testing::convert;

struct FixtureCase {
    const char* path;
    bool has_crs;                    // carries coordinate-system records
    uint16_t rewrite_epsg;           // the source code given for the rewrite path
    bool copc_package_reads = true;  // false: its extra-bytes record is one the oracle's copc package refuses
    bool overlap_class = false;      // legacy points of class 12, which the output carries as class 0 and a flag
};

std::string case_name(const char* path) {
    std::string n = path;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.path; }

class ConvertFixture : public ::testing::TestWithParam<FixtureCase> {};

// The oracle's verdict on a COPC output and on its points against the input.
void expect_oracle_agrees(const std::string& input, const std::string& output, bool verify_copc = true) {
    if (verify_copc) {
        auto verify = testing::run_oracle("verify-copc.mjs", {output});
        EXPECT_EQ(verify.exit_code, 0) << output << "\n" << verify.err;
    }
    auto compare = testing::run_oracle("compare.mjs", {input, output});
    EXPECT_EQ(compare.exit_code, 0) << input << " vs " << output << "\n" << compare.out << compare.err;
}

// The classes the oracle counts in a file's points.
std::map<std::string, uint64_t> class_counts(const std::string& path) {
    auto run = testing::run_oracle("digest-las.mjs", {path});
    std::map<std::string, uint64_t> out;
    if (!run.report.is_object()) return out;
    for (const auto& [cls, n] : run.report["points"]["classCounts"].items()) out[cls] = n.get<uint64_t>();
    return out;
}

// The legacy overlap class 12 of the input is class 0 in the output; every
// other class keeps its count.
void expect_overlap_class_moved(const std::string& input, const std::string& output) {
    auto want = class_counts(input);
    ASSERT_TRUE(want.count("12"));
    want["0"] += want["12"];
    want.erase("12");
    EXPECT_EQ(class_counts(output), want) << output;
}

TEST_P(ConvertFixture, DirectAndRewritePathsKeepEveryPoint) {
    TEVO_REQUIRE_ORACLE();
    const FixtureCase c = GetParam();
    const std::string dir = testing::scratch_dir("convert_fixture_" + case_name(c.path));
    // Points of the legacy overlap class are compared with the LAS library's
    // extended copy of the input; their move to class 0 is counted apart.
    const std::string input = testing::fixture(c.path);
    const std::string reference = c.overlap_class ? dir + "/extended.las" : input;
    if (c.overlap_class) {
        ASSERT_GT(las::fixture_testing::copy_points(input, reference, nullptr, true), 0u);
    }

    // Without options: straight to the COPC step (or a bounds fix); a file
    // without any coordinate-system record cannot be written.
    const std::string direct = dir + "/direct.copc.laz";
    auto run = convert(Json{{"inputPath", input}, {"outputPath", direct}});
    if (c.has_crs) {
        ASSERT_TRUE(run.result) << run.result.error();
        expect_oracle_agrees(reference, direct, c.copc_package_reads);
        if (c.overlap_class) expect_overlap_class_moved(input, direct);
    } else {
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error(), "Failed to create output file: The header does not contain any CRS VLRs");
    }

    // With a source code: the file is rewritten with a new WKT record first.
    const std::string rewritten = dir + "/rewrite.copc.laz";
    auto again =
        convert(Json{{"inputPath", input}, {"outputPath", rewritten}, {"crs", {{"sourceEpsg", c.rewrite_epsg}}}});
    ASSERT_TRUE(again.result) << again.result.error();
    bool rewrote = false;
    for (const auto& e : again.events) rewrote |= e["percent"] == 13;
    EXPECT_TRUE(rewrote);
    expect_oracle_agrees(reference, rewritten, c.copc_package_reads);
    if (c.overlap_class) expect_overlap_class_moved(input, rewritten);
    auto reader = copc::CopcReader::open(rewritten);
    ASSERT_TRUE(reader);
    EXPECT_EQ(crs::horizontal_and_vertical_epsg(reader->header())->horizontal, c.rewrite_epsg);
    EXPECT_TRUE(testing::files_ending(dir, ".tmp.laz").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Formats13678, ConvertFixture,
    ::testing::Values(
        FixtureCase{"laz-perf/point-time.las", true, 26910}, FixtureCase{"laz-perf/point-time.las.laz", true, 26910},
        FixtureCase{"laz-perf/point-time-1.4.las.laz", true, 26910}, FixtureCase{"pdal/mvk-thin.las", true, 26995, true, true},
        FixtureCase{"pdal/lone-star.laz", true, 4326}, FixtureCase{"laz-perf/point-color-time.las", true, 26910},
        FixtureCase{"laz-perf/point-color-time.las.laz", true, 26910},
        FixtureCase{"laz-perf/autzen_trim.laz", true, 32610},
        FixtureCase{"laz-perf/extrabytes.las", false, 32610, false},
        FixtureCase{"laz-perf/extrabytes.laz", false, 32610, false},
        FixtureCase{"pdal/1.2-with-color.las", false, 32610}, FixtureCase{"copc.js/ellipsoid.laz", true, 3857},
        FixtureCase{"laspy/1_4_w_evlr.las", true, 32610}, FixtureCase{"laspy/1_4_w_evlr.laz", true, 32610},
        FixtureCase{"pdal/wontcompress3.las", true, 26919}, FixtureCase{"laz-perf/rand1_6.las", false, 32610},
        FixtureCase{"laspy/file_with_both_wkt_and_geotiff_vlrs.las", true, 32104},
        FixtureCase{"pdal/autzen_trim_7.las", true, 32610}, FixtureCase{"laspy/simple1_4.las", true, 4326},
        FixtureCase{"copc.js/ellipsoid-1.4.laz", true, 3857},
        FixtureCase{"pdal/las_with_several_extra_byte_bloc.laz", true, 2154}),
    [](const ::testing::TestParamInfo<FixtureCase>& info) { return case_name(info.param.path); });

// Header boxes drawn tighter than the points on all six faces, by 1e-9 to 1
// unit, through every path: the output holds every point of the input, as the
// output of the same file with its true box does.
TEST(ConvertTightBoxes, EveryPathKeepsEveryPoint) {
    TEVO_REQUIRE_ORACLE();
    const std::string dir = testing::scratch_dir("convert_tight_boxes");
    constexpr uint64_t kCount = 1500;
    const auto xyz = testing::grid_points(500000, 4000000, 10);
    las::Bounds truth{{1e300, 1e300, 1e300}, {-1e300, -1e300, -1e300}};
    for (uint64_t i = 0; i < kCount; ++i) truth.grow(xyz(i).x, xyz(i).y, xyz(i).z);
    // Header offsets of the faces: max x, min x, max y, min y, max z, min z.
    const uint64_t face_offset[6] = {179, 187, 195, 203, 211, 219};
    const double face_value[6] = {truth.max.x, truth.min.x, truth.max.y, truth.min.y, truth.max.z, truth.min.z};

    struct Path {
        const char* name;
        Json crs;
    };
    const Path paths[] = {
        {"no options", nullptr},  // direct within the tolerance, else a bounds fix
        {"new WKT", Json{{"sourceEpsg", 32610}}},
        {"reprojection", Json{{"sourceEpsg", 32610}, {"targetEpsg", 32611}}},
    };

    int k = 0;
    for (const auto& path : paths) {
        const std::string exact_in = dir + "/exact" + std::to_string(k) + ".las";
        ASSERT_TRUE(testing::write_las(exact_in, 6, kCount, {testing::wkt_record(testing::epsg_wkt(32610))}, xyz));
        const std::string exact_out = dir + "/exact" + std::to_string(k) + ".copc.laz";
        auto reference = convert(Json{{"inputPath", exact_in}, {"outputPath", exact_out}, {"crs", path.crs}});
        ASSERT_TRUE(reference.result) << path.name << ": " << reference.result.error();
        // Within the tolerance (direct when there are no options) and beyond it.
        for (double by : {1e-9, 2.5e-7, 1e-6, 1e-5, 1.0}) {
            const std::string name = fmt::format("{}, by {}", path.name, by);
            const std::string in = dir + "/in" + std::to_string(k) + ".las";
            ASSERT_TRUE(testing::write_las(in, 6, kCount, {testing::wkt_record(testing::epsg_wkt(32610))}, xyz));
            const std::string out = dir + "/out" + std::to_string(k++) + ".copc.laz";
            for (int f = 0; f < 6; ++f) {
                const double inward = f % 2 == 0 ? -by : by;
                ASSERT_TRUE(testing::patch_header_double(in, face_offset[f], face_value[f] + inward)) << name;
            }
            auto run = convert(Json{{"inputPath", in}, {"outputPath", out}, {"crs", path.crs}});
            ASSERT_TRUE(run.result) << name << ": " << run.result.error();
            for (const auto& e : run.events)
                EXPECT_EQ(e["message"].get<std::string>().find("Warning"), std::string::npos) << name << e.dump();
            auto reader = copc::CopcReader::open(out);
            ASSERT_TRUE(reader) << name;
            EXPECT_EQ(reader->header().number_of_points, kCount) << name;
            // Reprojected points are compared with those of the true box's run.
            const bool reprojected = path.crs.is_object() && path.crs.contains("targetEpsg");
            auto same = testing::run_oracle("compare.mjs", {reprojected ? exact_out : in, out});
            EXPECT_EQ(same.exit_code, 0) << name << "\n" << same.out << same.err;
        }
    }
}

// Written by LASzip 1.2 (non-chunked, version-1 items) from the points of
// pdal/1.2-with-color.las; the oracle cannot read it, so it checks the output
// against the plain twin.
TEST(ConvertFixtures, NonChunkedVersion1LazConvertsToThePointsOfItsLasTwin) {
    TEVO_REQUIRE_ORACLE();
    const std::string dir = testing::scratch_dir("convert_laszip_1_2");
    const std::string input = testing::fixture("pdal/simple-laszip-compressor-version-1.2r0.laz");
    auto direct = convert(Json{{"inputPath", input}, {"outputPath", dir + "/direct.copc.laz"}});
    ASSERT_FALSE(direct.result);
    EXPECT_EQ(direct.result.error(), "Failed to create output file: The header does not contain any CRS VLRs");
    const std::string output = dir + "/out.copc.laz";
    auto run = convert(Json{{"inputPath", input}, {"outputPath", output}, {"crs", {{"sourceEpsg", 32610}}}});
    ASSERT_TRUE(run.result) << run.result.error();
    expect_oracle_agrees(testing::fixture("pdal/1.2-with-color.las"), output);
}

TEST(ConvertFixtures, OtherPointFormatsGiveTheWritersText) {
    struct Case {
        const char* path;
        int format;
        const char* direct_error;  // when the coordinate-system check comes first
    };
    const Case cases[] = {
        {"laz-perf/point10.las", 0, nullptr},
        {"laz-perf/point10.las.laz", 0, nullptr},
        {"pdal/epsg_4326.las", 0, nullptr},
        {"laz-perf/point-color.las", 2, nullptr},
        {"laz-perf/point-color.las.laz", 2, nullptr},
        {"laspy/simple1_3.las", 4, "Failed to create output file: Parsing of User Defined CRS not implemented"},
        {"laspy/fullwave.laz", 10, nullptr},
    };
    const std::string dir = testing::scratch_dir("convert_fixture_formats");
    for (const auto& c : cases) {
        const std::string format_error =
            "Failed to create output file: invalid point format: point format " + std::to_string(c.format);
        auto direct = convert(Json{{"inputPath", testing::fixture(c.path)}, {"outputPath", dir + "/out.copc.laz"}});
        ASSERT_FALSE(direct.result) << c.path;
        EXPECT_EQ(direct.result.error(), c.direct_error ? c.direct_error : format_error) << c.path;
        auto rewrite = convert(Json{{"inputPath", testing::fixture(c.path)},
                                    {"outputPath", dir + "/out.copc.laz"},
                                    {"crs", {{"sourceEpsg", 32610}}}});
        ASSERT_FALSE(rewrite.result) << c.path;
        EXPECT_EQ(rewrite.result.error(), format_error) << c.path;
        EXPECT_TRUE(testing::files_ending(dir, ".tmp.laz").empty()) << c.path;
    }
}

TEST(ConvertFixtures, FlatCloudIsRefusedByTheWriter) {
    // Ten points on one line of latitude: the writer's box check refuses it.
    const std::string dir = testing::scratch_dir("convert_fixture_flat");
    auto run =
        convert(Json{{"inputPath", testing::fixture("pdal/test_epsg_4326.las")}, {"outputPath", dir + "/o.copc.laz"}});
    ASSERT_FALSE(run.result);
    EXPECT_EQ(
        run.result.error().rfind("Failed to create output file: the bounds in the passed in header is not normal: ", 0),
        0u)
        << run.result.error();
}

// cs2cs over a batch of points; EPSG:4326 takes latitude first there.
std::vector<std::pair<double, double>> cs2cs(const std::string& from, const std::string& to,
                                             const std::vector<std::pair<double, double>>& points,
                                             const std::string& dir) {
    const std::string in = dir + "/cs2cs.in";
    {
        std::ofstream f(in);
        f.precision(17);
        for (const auto& [a, b] : points) f << a << " " << b << " 0\n";
    }
    const std::string cmd = "cs2cs -f %.9f " + from + " " + to + " < '" + in + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::vector<std::pair<double, double>> out;
    double x, y, z;
    while (pipe && fscanf(pipe.get(), "%lf %lf %lf", &x, &y, &z) == 3) out.emplace_back(x, y);
    return out;
}

struct ReprojectionCase {
    const char* name;
    uint16_t from, to;
    double scale;
    std::function<las::Vector3(uint64_t)> xyz;
    bool lat_first;       // the source is 4326: cs2cs wants latitude, longitude
    double output_scale;  // of x and y in the output
    double tolerance;     // in the target's unit; for 4326 in metres on the ground
};

// A millimetre in projected targets, a centimetre in geographic ones (their
// x and y are stored in steps of 1e-7 degrees, about a centimetre).
TEST(ConvertReprojection, AgreesWithCs2csToAMillimetreOrACentimetre) {
    TEVO_REQUIRE_ORACLE();
    if (std::system("cs2cs </dev/null >/dev/null 2>&1") != 0) GTEST_SKIP() << "cs2cs not installed";
    const ReprojectionCase cases[] = {
        {"4326 to 32610", 4326, 32610, 1e-7,
         [](uint64_t i) {
             return las::Vector3{-122.5 + 1e-5 * static_cast<double>(i % 97), 45.0 + 1e-5 * static_cast<double>(i / 97),
                                 100.0 + static_cast<double>(i % 7)};
         },
         true, 0.001, 0.001},
        {"32610 to 2227 (US feet)", 32610, 2227, 0.01,
         [](uint64_t i) {
             return las::Vector3{560000.0 + 3.1 * static_cast<double>(i % 97),
                                 4180000.0 + 2.7 * static_cast<double>(i / 97), 20.0 + static_cast<double>(i % 5)};
         },
         false, 0.001, 0.001 / 0.3048006096},
        // A corridor a few hundred metres across: at 0.001 degrees its points
        // fell onto a handful of positions tens of metres apart.
        {"32610 to 4326", 32610, 4326, 0.01,
         [](uint64_t i) {
             return las::Vector3{560000.0 + 3.1 * static_cast<double>(i % 97),
                                 4180000.0 + 2.7 * static_cast<double>(i / 97), 20.0 + static_cast<double>(i % 5)};
         },
         false, 1e-7, 0.01},
    };
    const uint64_t n = 3000;
    for (const auto& c : cases) {
        const std::string dir = testing::scratch_dir(std::string("convert_reproject_") + std::to_string(c.to));
        const std::string input = dir + "/in.las";
        ASSERT_TRUE(testing::write_las(input, 6, n, {testing::wkt_record(testing::epsg_wkt(c.from))}, c.xyz, c.scale));
        const std::string output = dir + "/out.copc.laz";
        auto run = convert(Json{{"inputPath", input}, {"outputPath", output}, {"crs", {{"targetEpsg", c.to}}}});
        ASSERT_TRUE(run.result) << c.name << ": " << run.result.error();
        auto verify = testing::run_oracle("verify-copc.mjs", {output});
        EXPECT_EQ(verify.exit_code, 0) << c.name << verify.err;

        // The input as stored (after scale), through cs2cs.
        std::vector<std::pair<double, double>> source;
        for (uint64_t i = 0; i < n; ++i) {
            const auto v = c.xyz(i);
            const double x = std::round(v.x / c.scale) * c.scale, y = std::round(v.y / c.scale) * c.scale;
            source.emplace_back(c.lat_first ? y : x, c.lat_first ? x : y);
        }
        const auto expected = cs2cs("EPSG:" + std::to_string(c.from), "EPSG:" + std::to_string(c.to), source, dir);
        ASSERT_EQ(expected.size(), n) << c.name;

        auto reader = copc::CopcReader::open(output);
        ASSERT_TRUE(reader) << c.name;
        EXPECT_EQ(crs::horizontal_and_vertical_epsg(reader->header())->horizontal, c.to);
        EXPECT_DOUBLE_EQ(reader->header().transforms.x.scale, c.output_scale);
        EXPECT_DOUBLE_EQ(reader->header().transforms.y.scale, c.output_scale);
        EXPECT_DOUBLE_EQ(reader->header().transforms.z.scale, 0.001);
        auto it = reader->query_points(copc::LodSelection::all(), copc::BoundsSelection::all());
        ASSERT_TRUE(it);
        // cs2cs gives EPSG:4326 as latitude, longitude; differences in
        // degrees are turned into metres on the ground.
        const bool geographic = c.to == 4326;
        uint64_t seen = 0;
        std::vector<bool> found(n, false);
        las::Point p;
        for (;;) {
            auto more = it->next(p);
            ASSERT_TRUE(more);
            if (!*more) break;
            const auto i = static_cast<uint64_t>(*p.gps_time - 1000.0);  // the point's index
            ASSERT_LT(i, n);
            found[i] = true;
            const double ex = geographic ? expected[i].second : expected[i].first;
            const double ey = geographic ? expected[i].first : expected[i].second;
            const double to_ground = geographic ? 111320.0 : 1.0;
            const double lon_factor = geographic ? std::cos(ey * M_PI / 180.0) : 1.0;
            EXPECT_LE(std::abs(p.x - ex) * to_ground * lon_factor, c.tolerance) << c.name << " point " << i;
            EXPECT_LE(std::abs(p.y - ey) * to_ground, c.tolerance) << c.name << " point " << i;
            ++seen;
        }
        EXPECT_EQ(seen, n) << c.name;
        for (uint64_t i = 0; i < n; ++i) {
            EXPECT_TRUE(found[i]) << c.name << ": point " << i << " missing, expected at " << expected[i].first << ", "
                                  << expected[i].second << "; output box " << reader->header().bounds.min.x << " "
                                  << reader->header().bounds.min.y << " " << reader->header().bounds.max.x << " "
                                  << reader->header().bounds.max.y;
        }
    }
}

TEST(ConvertProgress, MillionPointRunFollowsThePercentRules) {
    const std::string dir = testing::scratch_dir("convert_million");
    const std::string input = dir + "/million.las";
    const uint64_t n = 1000000;
    ASSERT_TRUE(testing::write_las(input, 6, n, {testing::wkt_record(testing::epsg_wkt(32610))}, [](uint64_t i) {
        return las::Vector3{500000.0 + static_cast<double>(i % 1000), 4000000.0 + static_cast<double>(i / 1000),
                            static_cast<double>(i % 37)};
    }));
    // Shrinking the header's box makes the run rewrite the file first.
    ASSERT_TRUE(testing::patch_header_double(input, 179, 500998.0));
    auto run = convert(Json{{"inputPath", input}});
    ASSERT_TRUE(run.result) << run.result.error();

    std::vector<std::string> got;
    for (const auto& e : run.events) got.push_back(e.dump());
    std::vector<std::string> expected;
    auto event = [&](uint32_t percent, uint64_t done, uint64_t total, const char* status, const std::string& message) {
        pipeline::ConversionProgress p{input, percent, done, total, status, message};
        expected.push_back(p.to_json().dump());
    };
    event(0, 0, 0, "reading", "Reading input file...");
    event(2, 0, n, "converting", "Scanning bounds...");
    for (uint64_t k = 10000; k <= n; k += 10000)
        event(pipeline::progress_percent(k, n, 2, 10, 12), k, n, "converting", "Scanning bounds...");
    event(13, 0, n, "converting", "Fixing bounds...");
    event(15, 0, n, "converting", "Writing COPC...");
    for (uint64_t k = 5000; k <= n; k += 5000)
        event(pipeline::progress_percent(k, n, 15, 80, 95), k, n, "converting", "Writing COPC...");
    ASSERT_EQ(got.size(), expected.size() + 4);
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got[i], expected[i]) << i;
    EXPECT_EQ(run.events[expected.size()]["percent"], 96);
    EXPECT_EQ(run.events[expected.size() + 1]["percent"], 97);
    EXPECT_EQ(run.events[expected.size() + 2]["percent"], 98);
    EXPECT_EQ(run.events[expected.size() + 2]["message"].get<std::string>().rfind(
                  "verify: read 100 points OK. first_point=(", 0),
              0u);
    EXPECT_EQ(run.last()["status"], "done");
    EXPECT_EQ(run.last()["percent"], 100);
}

}  // namespace
}  // namespace tevo::convert
