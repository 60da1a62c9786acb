// Interop with software we did not write: our COPC files checked by the
// oracle, and COPC files of other writers read by our reader.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <tuple>

#include "copc_test_util.hpp"
#include "support/oracle.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/copc/writer.hpp"
#include "tevo/las/writer.hpp"

namespace tevo::copc {
namespace {

using namespace tevo::copc::test;

// Gathers the report's "errors" and "warnings" arrays into one line per item, so an empty result
// means neither array had anything. A report that is not an object also gives "".
std::string errors_of(const nlohmann::json& report) {
    std::string out;
    for (const char* key : {"errors", "warnings"})
        if (report.is_object() && report.contains(key))
            for (const auto& e : report[key]) out += std::string(key) + ": " + e.get<std::string>() + "\n";
    return out;
}

// Writes an uncompressed reference LAS; an ASSERT failure inside this void helper returns only
// from the helper, and the test goes on.
void write_las(const std::string& path, const las::Header& header, const std::vector<las::Point>& points) {
    auto w = las::Writer::create(path, header);
    ASSERT_TRUE(w) << w.error();
    for (const las::Point& p : points) ASSERT_TRUE(w->write_point(p));
    ASSERT_TRUE(w->close());
}

// ---------------------------------------------------------------------------
// Files we write

enum class Mode { Capacity, Grid, CapacitySmallNodes };

struct WriteCase {
    uint8_t format;
    uint16_t extra_bytes;
    Mode mode;
};

// For example {7, 2, CapacitySmallNodes} becomes "format7_extra2_capacity_small_nodes"; the name
// also picks the scratch directory.
std::string case_name(const ::testing::TestParamInfo<WriteCase>& info) {
    const WriteCase& c = info.param;
    const char* mode = c.mode == Mode::Capacity ? "capacity" : c.mode == Mode::Grid ? "grid" : "capacity_small_nodes";
    return "format" + std::to_string(c.format) + "_extra" + std::to_string(c.extra_bytes) + "_" + mode;
}

class CopcWriterOracle : public ::testing::TestWithParam<WriteCase> {};

TEST_P(CopcWriterOracle, FileVerifiesAndHoldsThePointsWritten) {
    TEVO_REQUIRE_ORACLE();
    const WriteCase c = GetParam();
    // Wraps the case in a TestParamInfo with index 0 only to reuse case_name for the directory
    // name.
    const std::string dir = testing::scratch_dir("copc_interop_" + case_name({c, 0}));
    las::Header h = make_header(c.format, c.extra_bytes, box(-50, 1000, 10, 150, 1180, 70));
    h.transforms.x.offset = -50;
    h.transforms.y.offset = 1000;
    // Capacity: the root fills and is written during placement, the rest at
    // close. Grid: every level from the root down.
    const size_t n = c.mode == Mode::Capacity ? 8447 : c.mode == Mode::Grid ? 9000 : 3000;
    // The seed differs per case, for example format 7 with 3 extra bytes gives 73.
    const std::vector<las::Point> points = make_points(h.point_format, n, h.bounds, c.format * 10 + c.extra_bytes);
    // The header box of the points themselves, as the conversion hands it
    // over after its scan; the writer keeps the box it is given.
    h.bounds = box(1e300, 1e300, 1e300, -1e300, -1e300, -1e300);
    for (const las::Point& p : points) h.bounds.grow(p.x, p.y, p.z);

    const std::string copc = dir + "/out.copc.laz";
    {
        // Starts as an Io error so that it can be declared before either branch assigns a writer.
        Expected<CopcWriter, CopcError> w = unexpected(CopcError::of(CopcErrorKind::Io));
        if (c.mode == Mode::CapacitySmallNodes) {
            auto f = io::FileWriter::create(copc);
            ASSERT_TRUE(f);
            // Writes through an opened FileWriter with the two small node sizes 16 and 64, instead
            // of create's defaults.
            w = CopcWriter::begin(std::move(*f), h, 16, 64);
        } else {
            w = CopcWriter::create(copc, h);
        }
        ASSERT_TRUE(w) << describe_copc_error(w.error());
        VectorSource src(points);
        // Small nodes in capacity placement give a deep tree of many chunks.
        auto r = w->write(src, c.mode == Mode::CapacitySmallNodes ? 0 : static_cast<int32_t>(n));
        ASSERT_TRUE(r) << describe_copc_error(r.error());
        ASSERT_TRUE(w->commit());
        if (c.mode != Mode::Capacity) {
            // Capacity mode is left out of this check on the number of hierarchy entries.
            EXPECT_GT(w->entries().size(), 8u);
        }
    }
    // The file must verify with exit code 0 and with neither errors nor warnings in the report.
    const auto verify = testing::run_oracle("verify-copc.mjs", {copc});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
    EXPECT_EQ(errors_of(verify.report), "");

    const std::string reference = dir + "/reference.las";
    // The reference gets the grown bounds and the same transforms, so compare.mjs sees the same
    // stored values in both files.
    las::Header ref = make_header(c.format, c.extra_bytes, h.bounds);
    ref.transforms = h.transforms;
    write_las(reference, ref, points);
    const auto compare = testing::run_oracle("compare.mjs", {reference, copc});
    EXPECT_EQ(compare.exit_code, 0) << compare.out << compare.err;
}

INSTANTIATE_TEST_SUITE_P(Formats, CopcWriterOracle,
                         ::testing::Values(WriteCase{6, 0, Mode::Capacity}, WriteCase{6, 0, Mode::Grid},
                                           WriteCase{6, 3, Mode::Capacity}, WriteCase{6, 3, Mode::Grid},
                                           WriteCase{7, 0, Mode::Capacity}, WriteCase{7, 0, Mode::Grid},
                                           WriteCase{7, 3, Mode::Capacity}, WriteCase{7, 3, Mode::Grid},
                                           WriteCase{8, 0, Mode::Capacity}, WriteCase{8, 0, Mode::Grid},
                                           WriteCase{8, 3, Mode::Capacity}, WriteCase{8, 3, Mode::Grid},
                                           WriteCase{7, 2, Mode::CapacitySmallNodes}),
                         case_name);

// ---------------------------------------------------------------------------
// Files other software wrote

class CopcFixture : public ::testing::TestWithParam<const char*> {};

using Stored = std::tuple<int32_t, int32_t, int32_t, uint16_t, uint8_t, double>;

TEST_P(CopcFixture, AllAllGivesTheOraclesPointsAndBoxesFilterOnStoredIntegers) {
    const std::string path = testing::fixture(GetParam());
    auto r = CopcReader::open(path);
    ASSERT_TRUE(r) << debug_copc_error(r.error());
    const las::Header& header = r->header();
    const las::Transforms& t = header.transforms;

    std::vector<las::Point> all;
    {
        auto it = r->query_points(LodSelection::all(), BoundsSelection::all());
        ASSERT_TRUE(it) << debug_copc_error(it.error());
        // Read before any point is taken; the points actually returned must match both this count
        // and the header.
        const uint64_t announced = it->points_left();
        las::Point p;
        for (;;) {
            auto n = it->next(p);
            ASSERT_TRUE(n) << debug_copc_error(n.error());
            // next gives an error, true with a point, or false at the end.
            if (!*n) break;
            all.push_back(p);
        }
        EXPECT_EQ(all.size(), announced);
        EXPECT_EQ(all.size(), header.number_of_points);
    }

    if (testing::oracle_available()) {
        // Vlrs, evlrs and compression are dropped so that a plain LAS of the decoded points can be
        // compared point by point against the fixture.
        las::Header dump = header;
        dump.vlrs.clear();
        dump.evlrs.clear();
        dump.point_format.is_compressed = false;
        const std::string las_path =
            testing::scratch_dir(std::string("copc_fixture_") + std::to_string(std::hash<std::string>{}(path))) +
            "/dump.las";
        write_las(las_path, dump, all);
        const auto compare = testing::run_oracle("compare.mjs", {path, las_path});
        EXPECT_EQ(compare.exit_code, 0) << compare.out << compare.err;
    }

    // The stored form of a point: the record integers from the inverse transforms, plus a few
    // attributes, with gps_time read as 0 when absent. Comparing these as a multiset keeps
    // duplicates and ignores order.
    auto stored = [&](const las::Point& p) {
        return Stored{*t.x.inverse(p.x), *t.y.inverse(p.y), *t.z.inverse(p.z),
                      p.intensity,       p.classification,  p.gps_time.value_or(0)};
    };
    const las::Bounds hb = header.bounds;
    auto lerp = [](double a, double b, double f) { return a + (b - a) * f; };
    // Takes a sub-box by fractions of the header bounds per axis; sub(0.25, 0.75, 0.25, 0.75, 0,
    // 1) is the middle half in x and y over the full z.
    auto sub = [&](double f0, double f1, double g0, double g1, double h0, double h1) {
        return box(lerp(hb.min.x, hb.max.x, f0), lerp(hb.min.y, hb.max.y, g0), lerp(hb.min.z, hb.max.z, h0),
                   lerp(hb.min.x, hb.max.x, f1), lerp(hb.min.y, hb.max.y, g1), lerp(hb.min.z, hb.max.z, h1));
    };
    const CopcInfo& info = r->info();
    // The first box spans x from the center to the cube edge, y from the lower edge to the center,
    // and the whole z range, so its faces lie on the planes between the root's children.
    const std::vector<las::Bounds> boxes = {
        // The faces between the root's children.
        box(info.center_x, info.center_y - info.halfsize, info.center_z - info.halfsize, info.center_x + info.halfsize,
            info.center_y, info.center_z + info.halfsize),
        sub(0.25, 0.75, 0.25, 0.75, 0, 1),
        sub(0, 0.1, 0, 1, 0, 1),
        sub(0.3, 0.9, 0.1, 0.2, 0.5, 1),
    };
    // The large fixture gets one box: each box decodes every touched node again.
    const size_t box_count = all.size() > 200000 ? 1 : boxes.size();
    for (size_t bi = 0; bi < box_count; ++bi) {
        const las::Bounds& b = boxes[bi];
        // The box corners are turned into stored integers too, and the expected set keeps points
        // with integers inside both ends. This is how the reader's filter is held to stored
        // integers, including on the faces.
        const Stored lo{*t.x.inverse(b.min.x), *t.y.inverse(b.min.y), *t.z.inverse(b.min.z), 0, 0, 0};
        const Stored hi{*t.x.inverse(b.max.x), *t.y.inverse(b.max.y), *t.z.inverse(b.max.z), 0, 0, 0};
        std::multiset<Stored> expected;
        for (const las::Point& p : all) {
            const Stored s = stored(p);
            if (std::get<0>(lo) <= std::get<0>(s) && std::get<0>(s) <= std::get<0>(hi) &&
                std::get<1>(lo) <= std::get<1>(s) && std::get<1>(s) <= std::get<1>(hi) &&
                std::get<2>(lo) <= std::get<2>(s) && std::get<2>(s) <= std::get<2>(hi))
                expected.insert(s);
        }
        auto it = r->query_points(LodSelection::all(), BoundsSelection::within(b));
        ASSERT_TRUE(it);
        std::multiset<Stored> got;
        las::Point p;
        for (;;) {
            auto n = it->next(p);
            ASSERT_TRUE(n) << debug_copc_error(n.error());
            if (!*n) break;
            got.insert(stored(p));
        }
        // The sizes are compared first so that a failure reports a count difference before the
        // full set comparison.
        EXPECT_EQ(got.size(), expected.size()) << debug_bounds(b);
        EXPECT_TRUE(got == expected) << debug_bounds(b);
    }
}

INSTANTIATE_TEST_SUITE_P(OtherWriters, CopcFixture,
                         ::testing::Values("pdal/1.2-with-color.copc.laz", "pdal/lone-star.copc.laz",
                                           "pdal/autzen_clip_4326.copc.laz", "laspy/simple_with_page.copc.laz",
                                           "copc.js/ellipsoid.copc.laz"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Test names allow only letters, digits and underscores, so for
                             // example "pdal/1.2-with-color.copc.laz" becomes
                             // "pdal_1_2_with_color_copc_laz".
                             std::string name = info.param;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// The damaged header fails in the LAS layer with a short read, wrapped as LasError, and still has
// a message for users.
TEST(CopcFixture, CorruptHeaderIsRejectedWithAText) {
    auto r = CopcReader::open(testing::fixture("copc-validator/bad-ellipsoid.copc.laz"));
    ASSERT_FALSE(r);
    EXPECT_FALSE(describe_copc_error(r.error()).empty());
    EXPECT_EQ(debug_copc_error(r.error()), "LasError(\"failed to fill whole buffer\")");
}

}  // namespace
}  // namespace tevo::copc
