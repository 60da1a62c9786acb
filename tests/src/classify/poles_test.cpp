#include "tevo/classify/poles.hpp"
#include "tevo/classify/dbscan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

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

// DBSCAN as stated: linear region scans, the seed list searched linearly
// before each append. The clustering must label every cloud as this does.
std::vector<int32_t> plain_dbscan(const std::vector<Vec3>& pts, double r2, size_t min_points = 3) {
    const size_t n = pts.size();
    std::vector<int32_t> labels(n, -1);
    std::vector<bool> visited(n, false);
    int32_t id = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (visited[i]) continue;
        visited[i] = true;
        std::vector<uint32_t> seeds = dbscan_region_query(pts, i, r2);
        if (seeds.size() < min_points) continue;
        labels[i] = id;
        for (size_t pos = 0; pos < seeds.size(); ++pos) {
            const uint32_t q = seeds[pos];
            if (!visited[q]) {
                visited[q] = true;
                const auto more = dbscan_region_query(pts, q, r2);
                if (more.size() >= min_points)
                    for (uint32_t m : more)
                        if (std::find(seeds.begin(), seeds.end(), m) == seeds.end()) seeds.push_back(m);
            }
            if (labels[q] == -1) labels[q] = id;
        }
        ++id;
    }
    return labels;
}

TEST(DbscanLabels, SameLabelsAsThePlainScanOnAwkwardClouds) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    struct Case {
        const char* name;
        std::vector<Vec3> pts;
        double r;
    };
    std::vector<Case> cases;
    {
        Case c{"random cloud around a cube corner", {}, 0.2};
        for (int i = 0; i < 600; ++i) c.pts.push_back({u(rng), u(rng), u(rng) * 0.3});
        cases.push_back(std::move(c));
    }
    {
        // Points exactly r apart along the axes, straddling cube boundaries
        // at multiples of 2r, with NaN and infinite points among them.
        Case c{"lattice at exactly r with non-finite points", {}, 0.25};
        for (int i = -6; i <= 6; ++i)
            for (int j = -2; j <= 2; ++j) c.pts.push_back({i * 0.25, j * 0.25, 0.5});
        const double inf = std::numeric_limits<double>::infinity();
        c.pts.insert(c.pts.begin() + 7, Vec3{NAN, 0, 0.5});
        c.pts.push_back({inf, 0, 0.5});
        c.pts.push_back({inf, 0, 0.5});
        c.pts.push_back({inf, 0, 0.5});
        cases.push_back(std::move(c));
    }
    {
        // Far from the origin, in stored-unit-like magnitudes.
        Case c{"far from the origin", {}, 0.3};
        for (int i = 0; i < 300; ++i) c.pts.push_back({5.5e6 + u(rng), 4.2e6 + u(rng), 120 + u(rng)});
        cases.push_back(std::move(c));
    }
    {
        Case c{"beyond exact cube numbers", {}, 0.2};
        for (int i = 0; i < 50; ++i) c.pts.push_back({1e300 + i * 1e285, 0.01 * i, 0});
        for (int i = 0; i < 50; ++i) c.pts.push_back({0.01 * i, 0, 0});
        cases.push_back(std::move(c));
    }
    {
        // Two dense groups and a point between them with one neighbour in
        // each: with four members needed it is core to neither and belongs to
        // the cluster numbered first, whichever group comes first.
        Case c{"border point between two clusters", {}, 0.25};
        for (int i = 0; i < 5; ++i) c.pts.push_back({1.0 + 0.0625 * i, 0, 0});
        c.pts.push_back({0.75, 0, 0});
        for (int i = 0; i < 5; ++i) c.pts.push_back({0.5 - 0.0625 * i, 0, 0});
        cases.push_back(c);
        std::reverse(c.pts.begin(), c.pts.end());
        c.name = "border point between two clusters, reversed";
        cases.push_back(std::move(c));
    }
    // Two points near one corner of a cube of side r / sqrt(3) and one just
    // beyond r from them near the opposite corner: no neighbours across.
    cases.push_back(
        Case{"just beyond r across a cube", {{0, 0, 0}, {0, 0, 0.001}, {1.0005, 1.0005, 1.0005}}, std::sqrt(3.0)});
    for (const double r : {0.0, -1.0, std::nan("")}) cases.push_back(Case{"radius not positive", cases[0].pts, r});
    for (const Case& c : cases) {
        const double r2 = c.r * c.r * (c.r < 0 ? -1 : 1);
        const auto expected = plain_dbscan(c.pts, r2);
        EXPECT_EQ(dbscan_labels(c.pts, r2), expected) << c.name << ", r " << c.r;
        for (size_t min_points : {1u, 4u, 6u})
            EXPECT_EQ(dbscan_labels(c.pts, r2, min_points), plain_dbscan(c.pts, r2, min_points))
                << c.name << ", r " << c.r << ", " << min_points << " members";
    }
    // The random cloud forms several clusters and noise, so the comparison bites.
    const auto labels = dbscan_labels(cases[0].pts, 0.04);
    EXPECT_GT(*std::max_element(labels.begin(), labels.end()), 2);
    EXPECT_NE(std::find(labels.begin(), labels.end(), -1), labels.end());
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
