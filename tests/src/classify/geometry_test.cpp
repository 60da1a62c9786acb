/*
 * Checks the plan-view helpers on worked coordinates. segment_rectangle widens a segment by the
 * half-width on each side and extends it past both ends, falling back to a square around A for
 * axes shorter than 1e-12. point_in_quad counts the lower and left edges as inside.
 * point_segment_distance measures in 3-D and clamps to the segment's ends.
 */
#include "tevo/classify/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tevo::classify;

TEST(SegmentRectangle, HorizontalSegmentWidenedAndExtended) {
    // Half-width 1 around x 0..10 gives x from -1 to 11 and y from -1 to 1, with the corners
    // listed clockwise from (-1, 1).
    const Quad q = segment_rectangle(0, 0, 10, 0, 1);
    const Vec2 want[4] = {{-1, 1}, {11, 1}, {11, -1}, {-1, -1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(q[i].x, want[i].x) << i;
        EXPECT_DOUBLE_EQ(q[i].y, want[i].y) << i;
    }
    EXPECT_TRUE(point_in_quad(q, 10.5, 0));
    EXPECT_FALSE(point_in_quad(q, 11.5, 0));
    EXPECT_FALSE(point_in_quad(q, 5, 1.5));
}

TEST(SegmentRectangle, DegenerateAxisGivesSquareAroundA) {
    // 5e-13 is still below the length limit, so both calls give the square centred on (3, 4).
    for (double bx : {3.0, 3.0 + 5e-13}) {
        const Quad q = segment_rectangle(3, 4, bx, 4, 0.5);
        EXPECT_DOUBLE_EQ(q[0].x, 2.5);
        EXPECT_DOUBLE_EQ(q[0].y, 3.5);
        EXPECT_DOUBLE_EQ(q[2].x, 3.5);
        EXPECT_DOUBLE_EQ(q[2].y, 4.5);
    }
    // Exactly 1e-12 long: the rotated form applies, so c0 lies ahead of A by
    // the normal, not on the square's corner.
    const Quad rotated = segment_rectangle(0, 0, 1e-12, 0, 1);
    EXPECT_DOUBLE_EQ(rotated[0].x, -1);
    EXPECT_DOUBLE_EQ(rotated[0].y, 1);
    EXPECT_DOUBLE_EQ(rotated[1].x, 1e-12 + 1);
}

TEST(PointInQuad, LowerAndLeftEdgesBelongUpperAndRightDoNot) {
    const Quad sq = segment_rectangle(0, 0, 0, 0, 1);  // [-1, 1] square
    struct Case {
        double x, y;
        bool in;
    } cases[] = {
        {-1, -1, true}, {0, -1, true},          {-1, 0, true},
        {0, 0, true},   {1, 0, false},          {0, 1, false},
        {1, 1, false},  {-1.0000001, 0, false}, {0.9999999, 0.9999999, true},
    };
    for (const auto& c : cases) EXPECT_EQ(point_in_quad(sq, c.x, c.y), c.in) << c.x << "," << c.y;
}

TEST(PointSegmentDistance, ClampsToEndsAndIncludesHeight) {
    const Vec3 s{0, 0, 0}, e{10, 0, 0};
    struct Case {
        Vec3 p;
        double want;
    } cases[] = {
        {{5, 3, 4}, 5}, {{13, 4, 0}, 5}, {{-3, 0, 4}, 5}, {{5, 0, 7}, 7}, {{0, 0, 0}, 0},
    };
    // (5, 3, 4) drops straight onto the segment: sqrt(9 + 16) = 5. (13, 4, 0) clamps to the end
    // (10, 0, 0), giving the same 5.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(point_segment_distance(s, e, c.p), c.want);
    // A zero-length segment gives the plain distance to its point: 3-4-5.
    EXPECT_DOUBLE_EQ(point_segment_distance(s, s, Vec3{3, 4, 0}), 5);
    // A NaN coordinate propagates into the distance.
    EXPECT_TRUE(std::isnan(point_segment_distance(s, e, Vec3{NAN, 0, 0})));
}
