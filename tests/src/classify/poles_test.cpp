#include "tevo/classify/dbscan.hpp"
#include "tevo/classify/poles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tevo::classify;

namespace {
const auto kMetre = ClassificationThresholds::from_units_per_meter(1.0);
}

TEST(DbscanRegionQuery, InclusiveRadiusAscendingAndNanNeverQualifies) {
    std::vector<Vec3> pts = {{0, 0, 0}, {0.2, 0, 0}, {0.5, 0, 0}, {NAN, 0, 0}, {0, 0.2, 0}};
    EXPECT_EQ(dbscan_region_query(pts, 0, 0.04 + 1e-12), (std::vector<uint32_t>{0, 1, 4}));
    EXPECT_EQ(dbscan_region_query(pts, 3, 100), (std::vector<uint32_t>{}));
}

TEST(DbscanLabels, BorderPointJoinsClusterThatReachesIt) {
    // 0,1,2 dense; 3 has only 2 as neighbour (two members): it starts no
    // cluster but joins the cluster whose seed list reaches it. 4 is noise.
    std::vector<Vec3> pts = {{0, 0, 0}, {0.1, 0, 0}, {0.2, 0, 0}, {0.39, 0, 0}, {5, 5, 5}};
    auto labels = dbscan_labels(pts, 0.2 * 0.2);
    EXPECT_EQ(labels, (std::vector<int32_t>{0, 0, 0, 0, -1}));
    // Visiting the border point first does not make it a cluster of its own.
    std::vector<Vec3> border_first = {{0.39, 0, 0}, {0, 0, 0}, {0.1, 0, 0}, {0.2, 0, 0}};
    EXPECT_EQ(dbscan_labels(border_first, 0.04), (std::vector<int32_t>{0, 0, 0, 0}));
}

TEST(PolePointKey, RoundsHalfAwayAndSaturates) {
    // Exact binary halves: (100.25 - 100) / 0.5 = 0.5 and (99.75 - 100) / 0.5 = -0.5.
    const AxisTransform t{0.5, 100};
    EXPECT_EQ(pole_point_key({100.25, 99.75, 100}, t, t, t), (PointKey{1, -1, 0}));
    EXPECT_EQ(pole_point_key({100.74, 98.76, 101.5}, t, t, t), (PointKey{1, -2, 3}));
    EXPECT_EQ(pole_point_key({NAN, 1e300, -1e300}, t, t, t),
              (PointKey{0, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}));
}

TEST(PoleRegion, CorePointsPlusClustersHoldingACore) {
    const Vec3 a{0, 0, 0}, b{0, 0, 10};  // vertical pole at the origin
    std::vector<Vec3> kept = {
        {0.05, 0, 0.5},   // 0 core, low
        {0.0, 0.0, 3.0},  // 1 core, elevated
        {0.15, 0, 3.0},   // 2 elevated, within r of 1 (cluster member, not core by distance)
        {0.30, 0, 3.0},   // 3 elevated, reached through 2
        {0.40, 0, 0.0},   // 4 lowest point (not core: outside the inner square)
        {0.45, 0.45, 5},  // 5 elevated, isolated: noise
        {0.2, 0, 0.2},    // 6 exactly d from the axis: not core
    };
    auto got = pole_points_of_region(kept, a, b, kMetre);
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST(PoleRegion, NothingWhenNoPointIsElevated) {
    const Vec3 a{0, 0, 0}, b{0, 0, 10};
    std::vector<Vec3> kept = {{0, 0, 0}, {0.01, 0, 0.5}, {0, 0.01, 0.99}};
    EXPECT_TRUE(pole_points_of_region(kept, a, b, kMetre).empty());
    // Exactly h above the lowest point counts as elevated, so the core points
    // are kept.
    kept.push_back({0.3, 0.3, 1.0});
    EXPECT_EQ(pole_points_of_region(kept, a, b, kMetre), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(PoleRegion, ClusterWithoutCoreAddsNothing) {
    const Vec3 a{0, 0, 0}, b{0, 0, 10};
    std::vector<Vec3> kept = {{0, 0, 0}, {0.4, 0.4, 3}, {0.45, 0.4, 3}, {0.4, 0.45, 3}};
    EXPECT_TRUE(pole_points_of_region(kept, a, b, kMetre).size() == 1);  // only the core at the foot
}
