// PointClassifier over a hand-placed COPC file: which test wins, the strict
// capture distance, the 3-D distance, vertical pieces, code 12, the hit
// counters and their log lines.
#include "tevo/classify/classifier.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <tuple>

#include "classify_support.hpp"
#include "support/oracle.hpp"
#include "tevo/copc/writer.hpp"
#include "tevo/crs/epsg.hpp"

using namespace tevo;
using namespace tevo::classify;
using namespace tevo::classify::testing;

namespace {

// Scale 0.5, offset 0: every coordinate below is stored and read back exactly.
const AxisTransform kHalf{0.5, 0};

// One test point: its label, its coordinates in file units and the class it carries before
// classification.
struct Placed {
    const char* name;
    double x, y, z;
    uint8_t before;
};

// Model (file units): 0 crossarm y=0.25 over x 0..4; 1 primary y=0.1 over x
// 0..40; 2 a vertical primary piece at (50, 0.25); 3 a guy wire coded 12 at
// y=0 over x 200..210; 4 a primary at y=0.3 over x 300..310.
std::vector<WireSegment> model_segments() {
    // Each segment reads as {start, end, capture distance, class} in the way the expectations
    // below use it: a point counts as a hit only when it is strictly nearer than the third field,
    // and the last field is the class written on a hit.
    return {
        {{0, 0.25, 0}, {4, 0.25, 0}, 0.3, 16},    {{0, 0.1, 0}, {40, 0.1, 0}, 0.3, 14},
        {{50, 0.25, -5}, {50, 0.25, 5}, 0.3, 14}, {{200, 0, 0}, {210, 0, 0}, 0.2, 12},
        {{300, 0.3, 0}, {310, 0.3, 0}, 0.3, 14},
    };
}

const Placed kPoints[] = {
    {"near crossarm and primary", 2, 0, 0, 1},     {"beside the primary", 20, 0, 0, 1},
    {"above the primary", 20, 0, 0.5, 1},          {"exactly at the capture distance", 305, 0, 0, 3},
    {"beside the vertical piece", 50, 0, 0, 1},    {"pole point under the primary", 21, 0, 0, 1},
    {"pole point away from wires", 100, 10, 0, 1}, {"on the guy wire coded 12", 205, 0, 0, 1},
    {"far from everything", 500, 5, 0, 7},
};

// Streams kPoints to the COPC writer in order, carrying their before classes; every point is a
// single return at GPS time 0.
class PlacedPoints final : public copc::PointSource {
public:
    bool next(las::Point& out) override {
        // Returning false ends the stream once all nine points have been handed out.
        if (i_ == std::size(kPoints)) return false;
        const Placed& p = kPoints[i_++];
        // Resetting the point first stops fields set on the previous call from leaking into this
        // one.
        out = las::Point{};
        out.x = p.x, out.y = p.y, out.z = p.z;
        out.classification = p.before;
        out.return_number = out.number_of_returns = 1;
        out.gps_time = 0.0;
        return true;
    }

private:
    size_t i_ = 0;
};

// A format-6 header in UTM zone 10 with half-unit coordinates.
las::Header utm10_header() {
    las::Header h;
    h.version = {1, 4};
    h.point_format = las::Format::for_number(6);
    h.transforms.x = h.transforms.y = h.transforms.z = {0.5, 0};
    // Bit 0 marks adjusted standard GPS time and bit 4 marks the CRS as WKT, as LAS 1.4 requires
    // for point format 6; it pairs with the OGC WKT record added below.
    h.global_encoding = 16 | 1;
    const auto def = crs::epsg_definition(32610);
    // Record 2112 under LASF_Projection is the LAS slot for OGC WKT text, filled here with the
    // definition of EPSG 32610.
    h.vlrs.push_back(
        las::Vlr{"LASF_Projection", 2112, "OGC WKT", std::vector<uint8_t>(def->wkt.begin(), def->wkt.end())});
    return h;
}

std::string write_placed(const std::string& dir) {
    const std::string path = dir + "/placed.copc.laz";
    las::Header h = utm10_header();
    // Each point goes through add_point before the writer is created, as write_scene_copc does, so
    // that the header's bounds cover the placed points.
    for (const auto& p : kPoints) {
        las::Point q;
        q.x = p.x, q.y = p.y, q.z = p.z;
        h.add_point(q);
    }
    auto writer = copc::CopcWriter::create(path, h);
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void; a failure is reported and the path is still returned.
    EXPECT_TRUE(writer);
    PlacedPoints source;
    auto written = writer->write(source, static_cast<int32_t>(std::size(kPoints)));
    EXPECT_TRUE(written) << copc::describe_copc_error(written.error());
    EXPECT_TRUE(writer->commit());
    writer->release();
    return path;
}

using Coords = std::tuple<double, double, double>;

// Result of one run: the class of each read-back coordinate triple, the shared counters, the
// progress events and everything written to standard error.
struct Outcome {
    std::map<Coords, uint8_t> classes;
    std::shared_ptr<ClassifierOutcome> counts;
    std::vector<app::Json> events;
    std::string err;
};

Outcome classify_placed(const std::string& path, std::vector<WireSegment> segments, PoleKeySet keys,
                        uint8_t pole_class) {
    Outcome o;
    auto reader = copc::CopcReader::open(path);
    EXPECT_TRUE(reader);
    // All levels and all bounds, so every stored point comes back.
    auto points = reader->query_points(copc::LodSelection::all(), copc::BoundsSelection::all());
    EXPECT_TRUE(points);
    auto app = std::make_shared<RecordingApp>();
    o.counts = std::make_shared<ClassifierOutcome>();
    // The grid is built from the segments before they are moved into the classifier on the next
    // statements; swapping the order would build it from a moved-from vector.
    SegmentGrid grid = build_segment_grid(segments, 0.6, PlanBox{});
    // Capture starts before the classifier exists, so its log lines, including any written during
    // construction, go into err.
    StderrCapture capture;
    {
        // The inner block destroys the classifier before capture.finish, so anything it writes up
        // to and during destruction ends up in err.
        PointClassifier classifier(app, "placed", std::move(segments), std::move(keys), std::move(grid),
                                   std::size(kPoints), kHalf, kHalf, kHalf, pole_class, std::move(*points), o.counts);
        // Results are keyed by coordinates rather than by position, so the check does not depend
        // on the order in which the reader returns points.
        las::Point p;
        while (classifier.next(p)) o.classes[{p.x, p.y, p.z}] = p.classification;
    }
    o.err = capture.finish();
    o.events = app->events();
    return o;
}

// at throws if the triple never came back from the reader, which fails the test.
uint8_t class_of(const Outcome& o, const Placed& p) { return o.classes.at({p.x, p.y, p.z}); }

TEST(PointClassifier, FirstCapturingSegmentWinsOverThePoleClass) {
    const std::string path = write_placed(tevo::testing::scratch_dir("classify_placed"));
    // Keys for two points: (21, 0, 0) lies 0.1 from the primary, and (100, 10, 0) is away from
    // every wire.
    PoleKeySet keys = {pole_point_key({21, 0, 0}, kHalf, kHalf, kHalf),
                       pole_point_key({100, 10, 0}, kHalf, kHalf, kHalf)};
    const Outcome o = classify_placed(path, model_segments(), keys, 15);

    const std::map<std::string, uint8_t> want = {
        {"near crossarm and primary", 16},  // crossarms come first
        {"beside the primary", 14},
        {"above the primary", 1},                // 0.51 away in 3-D
        {"exactly at the capture distance", 3},  // not strictly nearer
        {"beside the vertical piece", 14},       // square around the piece
        {"pole point under the primary", 14},    // the wire test comes after
        {"pole point away from wires", 15},
        {"on the guy wire coded 12", 0},  // overlap is written as 0
        {"far from everything", 7},
    };
    ASSERT_EQ(o.classes.size(), std::size(kPoints));
    for (const auto& p : kPoints) EXPECT_EQ(class_of(o, p), want.at(p.name)) << p.name;

    EXPECT_EQ(o.counts->count, std::size(kPoints));
    // Both keyed points count as pole hits, even (21, 0, 0), whose final class is 14.
    EXPECT_EQ(o.counts->pole_hits, 2u);
    // Five wire hits: the crossarm point, the point beside the primary, the point beside the
    // vertical piece, the pole point under the primary and the guy-wire point. The points at 0.51
    // and at exactly 0.3 are misses.
    EXPECT_EQ(o.counts->wire_hits, 5u);
    EXPECT_EQ(lines_with_prefix(o.err, "[classify] Pole hit #").size(), 2u);
    EXPECT_EQ(lines_with_prefix(o.err, "[classify] Wire hit #").size(), 3u);  // the fourth is not logged
    EXPECT_EQ(lines_with_prefix(o.err, "[classify] First point coords: ").size(), 1u);
    EXPECT_EQ(lines_with_prefix(o.err, "[classify] Phase 2 complete: ")[0],
              "[classify] Phase 2 complete: 2 pole hits, 5 wire hits out of 9 total points");
    // Nine points: one interval, one event, at the last point.
    ASSERT_EQ(o.events.size(), 1u);
    // The message gives counts in millions to one decimal, so nine points show as 0.0M.
    EXPECT_EQ(
        o.events[0].dump(),
        R"({"file":"placed","percent":95,"status":"classifying","message":"Classifying & writing: 0.0M / 0.0M points"})");
}

// With no model and no keys, every point keeps its written class, including the 3 and the 7.
TEST(PointClassifier, NoSegmentsAndNoPoleKeysLeaveEveryClass) {
    const std::string path = write_placed(tevo::testing::scratch_dir("classify_placed_empty"));
    const Outcome o = classify_placed(path, {}, {}, 15);
    for (const auto& p : kPoints) EXPECT_EQ(class_of(o, p), p.before) << p.name;
    EXPECT_EQ(o.counts->pole_hits, 0u);
    EXPECT_EQ(o.counts->wire_hits, 0u);
    EXPECT_TRUE(lines_with_prefix(o.err, "[classify] Wire hit #").empty());
}

// A pole class of 12 is treated like the guy wire's code: (100, 10, 0) is written as 0, yet the
// hit is still counted and logged with two-decimal coordinates.
TEST(PointClassifier, OverlapCodeForPolesWritesZeroAndLogsTheHit) {
    const std::string path = write_placed(tevo::testing::scratch_dir("classify_placed_pole12"));
    PoleKeySet keys = {pole_point_key({100, 10, 0}, kHalf, kHalf, kHalf)};
    const Outcome o = classify_placed(path, {}, keys, 12);
    EXPECT_EQ(class_of(o, kPoints[6]), 0);
    EXPECT_EQ(o.counts->pole_hits, 1u);
    EXPECT_EQ(lines_with_prefix(o.err, "[classify] Pole hit #1: ")[0], "[classify] Pole hit #1: (100.00, 10.00, 0.00)");
}

// Streams a caller-owned vector through a held reference, so the vector must outlive the source.
class LatticePoints final : public copc::PointSource {
public:
    explicit LatticePoints(const std::vector<las::Point>& pts) : pts_(pts) {}
    bool next(las::Point& out) override {
        if (i_ == pts_.size()) return false;
        out = pts_[i_++];
        return true;
    }

private:
    const std::vector<las::Point>& pts_;
    size_t i_ = 0;
};

// The lattice has 341 × 17 = 5797 points. Because C++ % keeps the sign of the dividend, (i + j) %
// 5 runs from -4 to 4, so z runs from -2 to 2 in half steps.
TEST(PointClassifier, PoleHitsAreExactlyThePointsWhoseKeyIsInTheSet) {
    // A lattice across both signs of every axis; pole keys on some of its
    // points, plus keys beside them (other z, neighbouring x) that no point has.
    std::vector<las::Point> pts;
    PoleKeySet keys;
    size_t expected_hits = 0;
    for (int i = -170; i <= 170; ++i) {
        for (int j = -8; j <= 8; ++j) {
            las::Point q;
            q.x = 37.5 * i, q.y = 130.5 * j, q.z = 0.5 * ((i + j) % 5);  // keys over many blocks
            q.return_number = q.number_of_returns = 1;
            q.gps_time = 0.0;
            q.classification = 1;
            pts.push_back(q);
            const PointKey k = pole_point_key({q.x, q.y, q.z}, kHalf, kHalf, kHalf);
            // expected_hits counts exactly the points that receive their own key.
            if ((i * 7 + j * 3) % 11 == 0) {
                keys.insert(k);
                ++expected_hits;
            } else if ((i + j) % 13 == 0) {
                keys.insert(PointKey{k.x, k.y, k.z + 1});
                keys.insert(PointKey{k.x + 1, k.y, k.z});
            }
        }
    }
    // An extreme key far outside the lattice's range.
    keys.insert(PointKey{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), 0});

    const std::string path = tevo::testing::scratch_dir("classify_lattice") + "/lattice.copc.laz";
    las::Header h = utm10_header();
    for (const auto& q : pts) h.add_point(q);
    {
        auto writer = copc::CopcWriter::create(path, h);
        ASSERT_TRUE(writer) << copc::describe_copc_error(writer.error());
        LatticePoints source(pts);
        ASSERT_TRUE(writer->write(source, static_cast<int32_t>(pts.size())));
        ASSERT_TRUE(writer->commit());
        writer->release();
    }
    auto reader = copc::CopcReader::open(path);
    ASSERT_TRUE(reader);
    auto points = reader->query_points(copc::LodSelection::all(), copc::BoundsSelection::all());
    ASSERT_TRUE(points);
    auto counts = std::make_shared<ClassifierOutcome>();
    StderrCapture capture;
    size_t classed = 0;
    {
        // No segments and an empty grid, so only the pole-key test can change a class.
        PointClassifier classifier(std::make_shared<RecordingApp>(), "lattice", {}, keys, SegmentGrid{}, pts.size(),
                                   kHalf, kHalf, kHalf, 15, std::move(*points), counts);
        las::Point p;
        while (classifier.next(p)) {
            // Each point's key is recomputed from its read-back coordinates, so the check holds in
            // any read order.
            const bool pole = keys.contains(pole_point_key({p.x, p.y, p.z}, kHalf, kHalf, kHalf));
            EXPECT_EQ(p.classification, pole ? 15 : 1) << p.x << ", " << p.y << ", " << p.z;
            // The bool adds 0 or 1.
            classed += pole;
        }
    }
    capture.finish();
    EXPECT_EQ(counts->count, pts.size());
    EXPECT_EQ(classed, expected_hits);
    EXPECT_EQ(counts->pole_hits, expected_hits);
}

}  // namespace
