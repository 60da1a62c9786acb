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
    auto grid = build_segment_grid(segs, 1.0);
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
    const auto grid = build_segment_grid({diagonal}, 0.6);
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
        auto grid = build_segment_grid(segs, c);
        EXPECT_TRUE(grid.cells.empty());
        EXPECT_EQ(grid.cell_size, 1.0);
    }
    auto empty = build_segment_grid({}, 0.6);
    EXPECT_TRUE(empty.cells.empty());
    EXPECT_EQ(empty.cell_size, 0.6);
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
