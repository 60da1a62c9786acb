#include "tevo/classify/wires.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace tevo::classify;

TEST(BuildWireSegments, ConsecutivePairsOfLinesWithTwoOrMoreVertices) {
    std::vector<Polyline> lines = {
        {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}},
        {{5, 5, 5}},
        {},
        {{7, 7, 7}, {8, 8, 8}},
    };
    auto segs = build_wire_segments(lines, 14, 0.3);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_DOUBLE_EQ(segs[1].p0.x, 1);
    EXPECT_DOUBLE_EQ(segs[1].p1.x, 2);
    EXPECT_DOUBLE_EQ(segs[2].p1.z, 8);
    EXPECT_EQ(segs[2].class_code, 14);
    EXPECT_DOUBLE_EQ(segs[2].threshold, 0.3);
}

TEST(BuildSegmentGrid, RegistersEveryCellOfTheWidenedBox) {
    std::vector<WireSegment> segs = {
        {{0.1, 0.1, 0}, {1.9, 0.1, 0}, 0.3, 1},
        {{-1, -1, 0}, {-1, -1, 0}, 0.2, 2},
    };
    auto grid = build_segment_grid(segs, 1.0, PlanBox{});
    // Segment 0: x from -0.2 to 2.2 -> cells -1..2, y from -0.2 to 0.4 -> -1..0.
    for (int64_t cx = -1; cx <= 2; ++cx)
        for (int64_t cy = -1; cy <= 0; ++cy) {
            auto* c = grid.candidates(cx + 0.5, cy + 0.5);
            ASSERT_NE(c, nullptr) << cx << "," << cy;
            EXPECT_EQ(c->front(), 0u);
        }
    // Segment 1 (a point at -1,-1 widened by 0.2): cells -2..-1 on both axes,
    // sharing (-1,-1) with segment 0 in ascending index order.
    auto* shared = grid.candidates(-0.5, -0.5);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(*shared, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(grid.candidates(3.5, 0.5), nullptr);
}

TEST(BuildSegmentGrid, DiagonalSpanIsFoundFromEveryPointItCanCaptureInLinearCells) {
    // 100 m at 45 degrees: its widened box holds about 119 x 119 cells.
    const WireSegment diagonal{{3.1, -2.7, 10}, {73.81, 68.01, 12}, 0.3, 1};
    const auto grid = build_segment_grid({diagonal}, 0.6, PlanBox{});
    EXPECT_LT(grid.cells.size(), 119u * 8);
    // Every point within the threshold in plan (the only ones the wire test
    // can capture) finds the segment in its cell, right up to the limit.
    const double len = std::hypot(70.71, 70.71);
    const double ux = 70.71 / len, uy = 70.71 / len;
    uint64_t checked = 0;
    for (double along = -0.299; along <= len + 0.299; along += 0.0173) {
        for (double across = -0.2999; across <= 0.2999; across += 0.0371) {
            const double off = std::max(0.0, std::max(-along, along - len));
            if (std::hypot(off, across) >= 0.3) continue;
            const double x = 3.1 + along * ux - across * uy, y = -2.7 + along * uy + across * ux;
            const auto* c = grid.candidates(x, y);
            ASSERT_NE(c, nullptr) << x << "," << y;
            ASSERT_EQ(c->front(), 0u);
            ++checked;
        }
    }
    EXPECT_GT(checked, 50000u);
}

TEST(BuildSegmentGrid, NonPositiveCellSizeOrNoSegmentsGivesEmptyGrid) {
    std::vector<WireSegment> segs = {{{0, 0, 0}, {1, 0, 0}, 0.3, 1}};
    for (double c : {0.0, -2.0}) {
        auto grid = build_segment_grid(segs, c, PlanBox{});
        EXPECT_TRUE(grid.cells.empty());
        EXPECT_EQ(grid.cell_size, 1.0);
    }
    auto empty = build_segment_grid({}, 0.6, PlanBox{});
    EXPECT_TRUE(empty.cells.empty());
    EXPECT_EQ(empty.cell_size, 0.6);
}

// The first segment that captures (x, y, z), as the wire test decides it,
// among `candidates`; -1 when none does.
int64_t first_capture(const std::vector<WireSegment>& segs, const std::vector<uint32_t>& candidates, double x, double y,
                      double z) {
    for (uint32_t i : candidates) {
        const auto& s = segs[i];
        if (point_in_quad(segment_rectangle(s.p0.x, s.p0.y, s.p1.x, s.p1.y, s.threshold), x, y) &&
            s.threshold > point_segment_distance(s.p0, s.p1, Vec3{x, y, z}))
            return i;
    }
    return -1;
}

// A model vertex far outside the file (longitude 0, latitude 0 is a common
// default) makes a span thousands of kilometres long: only the cells of the
// file's box are registered, and every point of the box still meets the same
// first capturing segment as when all segments are tried.
TEST(BuildSegmentGrid, FarVerticesRegisterOnlyCellsOfThePointsBoxAndChangeNoCapture) {
    const PlanBox box{1000, 2000, 1100, 2040};
    const double t = 0.3, c = 0.6;
    const std::vector<WireSegment> segs = {
        {{1010, 2010, 10}, {1090, 2030, 11}, t, 14},            // inside the box
        {{1050, 2020, 12}, {-1.6e7, -3.1e6, 0}, t, 14},         // from inside to far away
        {{-1.6e7, 2021, 10}, {1.6e7, 2021, 10}, t, 20},         // across the box, both ends far away
        {{5e6, 5e6, 0}, {5e6 + 90, 5e6 + 40, 0}, t, 21},        // wholly elsewhere
        {{1099.9, 2000.1, 10}, {1099.9, 2000.1, 30}, 0.2, 23},  // vertical, at a corner of the box
    };
    const auto grid = build_segment_grid(segs, c, box);
    // The box widened by the threshold spans 168 x 68 cells; the span along
    // y = 2021 alone takes two or three rows of them.
    EXPECT_LT(grid.cells.size(), 168u * 8);
    for (const auto& [cell, list] : grid.cells) {
        EXPECT_GE(cell.first * c, box.min_x - t - c);
        EXPECT_LE(cell.first * c, box.max_x + t);
        EXPECT_GE(cell.second * c, box.min_y - t - c);
        EXPECT_LE(cell.second * c, box.max_y + t);
        EXPECT_TRUE(std::find(list.begin(), list.end(), 3u) == list.end());
    }

    std::vector<uint32_t> all(segs.size());
    for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    uint64_t captured = 0, checked = 0;
    for (double x = box.min_x; x <= box.max_x; x += 0.0737) {
        for (double y = box.min_y; y <= box.max_y; y += 0.0913) {
            const double z = 10 + std::fmod(x * 7 + y * 3, 3.0);
            const auto* listed = grid.candidates(x, y);
            const int64_t by_grid = listed == nullptr ? -1 : first_capture(segs, *listed, x, y, z);
            ASSERT_EQ(by_grid, first_capture(segs, all, x, y, z)) << x << ", " << y;
            captured += by_grid >= 0;
            ++checked;
        }
    }
    EXPECT_GT(checked, 500000u);
    EXPECT_GT(captured, 1000u);
}

TEST(BuildSegmentGrid, SegmentsThatCaptureNothingOrNoBoxRegisterNoCell) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const PlanBox box{0, 0, 100, 100};
    const WireSegment inside{{10, 10, 0}, {20, 10, 0}, 0.3, 1};
    struct Case {
        const char* what;
        std::vector<WireSegment> segments;
        PlanBox box;
        size_t cells;  // 0, or at least this many
    };
    const Case cases[] = {
        {"a vertex at infinity", {{{10, 10, 0}, {inf, 10, 0}, 0.3, 1}}, box, 0},
        {"a vertex that is not a number", {{{10, 10, 0}, {10, nan, 0}, 0.3, 1}}, box, 0},
        {"a box that is not a number", {inside}, PlanBox{nan, 0, 100, 100}, 0},
        {"an empty box", {inside}, PlanBox{0, 50, 100, 40}, 0},
        {"a span beside the box", {{{200, 10, 0}, {300, 10, 0}, 0.3, 1}}, box, 0},
        {"a span inside the box", {inside}, box, 17},
    };
    for (const auto& c : cases) {
        const auto grid = build_segment_grid(c.segments, 0.6, c.box);
        if (c.cells == 0) {
            EXPECT_TRUE(grid.cells.empty()) << c.what;
        } else {
            EXPECT_GE(grid.cells.size(), c.cells) << c.what;
        }
        EXPECT_EQ(grid.cell_size, 0.6) << c.what;
    }
}

TEST(ClassificationFromCode, OverlapIsRefusedOthersPassUnchanged) {
    for (int code = 0; code < 256; ++code) {
        auto c = classification_from_code(static_cast<uint8_t>(code));
        if (code == 12) {
            EXPECT_FALSE(c.has_value());
        } else {
            ASSERT_TRUE(c.has_value());
            EXPECT_EQ(*c, code);
        }
    }
}

TEST(SaturatingI64, NanIsZeroAndLimitsSaturate) {
    EXPECT_EQ(saturating_i64(NAN), 0);
    EXPECT_EQ(saturating_i64(1e300), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(saturating_i64(-1e300), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(saturating_i64(-2.7), -2);
}
