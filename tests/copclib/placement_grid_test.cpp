// The placement grid: depth, cells and cell keys, and the set of taken cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "placement.hpp"

namespace tevo::copc {
namespace {

TEST(GridMaxDepth, GrowsWithTheAnnouncedCount) {
    struct Case {
        int32_t n;
        uint64_t depth;
    };
    const Case cases[] = {
        {8448, 1},      {40960, 1},     {40961, 2},      {172032, 2},   {172033, 3},    {696321, 4},
        {1000000, 4},   {2793473, 5},   {11182081, 6},   {44736513, 7}, {100000000, 7}, {178954241, 8},
        {715825152, 8}, {715825153, 9}, {2147483647, 9}, {0, 0},        {-5, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(grid_max_depth(c.n, kDefaultMaxNodeSize), c.depth) << c.n;
}

TEST(GridCells, RootUses147AndDeeperLevels221PerNodeSide) {
    EXPECT_EQ(grid_cells(0), 147u);
    EXPECT_EQ(grid_cells(1), 442u);
    EXPECT_EQ(grid_cells(2), 884u);
    EXPECT_EQ(grid_cells(9), 113152u);
    EXPECT_LT(grid_cells(12), uint64_t{1} << 20);
}

TEST(GridCellKey, PacksLevelAndClampedCellIndices) {
    CopcInfo info;
    info.center_x = info.center_y = info.center_z = 0;
    info.halfsize = 0.5;  // origin -0.5, width 1
    struct Case {
        uint32_t level;
        double x, y, z;
        uint64_t cx, cy, cz;
    };
    const Case cases[] =
        {
            {0, -0.5, -0.5, -0.5, 0, 0, 0},
            {0, 0.5, 0.5, 0.5, 146, 146, 146},  // the far face falls into the last cell
            {0, 0.0, -0.5, 0.5, 73, 0, 146},
            {1, 0.0, 0.0, 0.0, 221, 221, 221},
            {1, -0.001, 0.0, 0.0, 220, 221, 221},
            {9, 0.5, -0.5, 0.0, 113151, 0, 56576},
        };
    for (const Case& c : cases) {
        const uint64_t key = grid_cell_key(c.level, info, c.x, c.y, c.z);
        EXPECT_EQ(key >> 60, c.level);
        EXPECT_EQ((key >> 40) & 0xFFFFF, c.cx) << c.level << " " << c.x;
        EXPECT_EQ((key >> 20) & 0xFFFFF, c.cy) << c.level << " " << c.y;
        EXPECT_EQ(key & 0xFFFFF, c.cz) << c.level << " " << c.z;
    }
    // Same cell indices on different levels are different keys.
    EXPECT_NE(grid_cell_key(0, info, -0.5, -0.5, -0.5), grid_cell_key(1, info, -0.5, -0.5, -0.5));
}

TEST(CoarserCellKey, EqualsTheKeyComputedAtThatLevel) {
    struct Cube {
        double cx, cy, cz, halfsize;
    };
    const Cube cubes[] = {{0, 0, 0, 0.5}, {500123.456, 4123987.125, 312.75, 1234.5678}, {-7.1, 3.3, 1e-3, 0.0123}};
    std::mt19937_64 rng(7);
    for (const Cube& cube : cubes) {
        CopcInfo info;
        info.center_x = cube.cx;
        info.center_y = cube.cy;
        info.center_z = cube.cz;
        info.halfsize = cube.halfsize;
        const double lo = -1.1 * cube.halfsize, hi = 1.1 * cube.halfsize;
        std::uniform_real_distribution<double> offset(lo, hi);
        std::vector<std::array<double, 3>> points;
        for (int i = 0; i < 2000; ++i)
            points.push_back({cube.cx + offset(rng), cube.cy + offset(rng), cube.cz + offset(rng)});
        // Points on cell edges of every level, on the faces of the cube, and NaN.
        for (uint32_t level = 1; level <= 12; ++level) {
            const double n = static_cast<double>(grid_cells(level));
            for (double k : {0.0, 1.0, 3.0, n / 2 - 1, n / 2, n - 1, n}) {
                const double edge = cube.cx - cube.halfsize + k * (2 * cube.halfsize) / n;
                points.push_back({edge, std::nextafter(edge, -1e300), std::nextafter(edge, 1e300)});
            }
        }
        points.push_back({std::nan(""), cube.cy, cube.cz});
        for (const auto& p : points)
            for (uint32_t from = 1; from <= 12; ++from) {
                const uint64_t key = grid_cell_key(from, info, p[0], p[1], p[2]);
                for (uint32_t level = 1; level <= from; ++level)
                    ASSERT_EQ(coarser_cell_key(key, from, level), grid_cell_key(level, info, p[0], p[1], p[2]))
                        << p[0] << " " << p[1] << " " << p[2] << " from " << from << " to " << level;
            }
    }
}

// ---------------------------------------------------------------------------
// OccupiedCells

uint64_t cell(uint32_t level, uint64_t x, uint64_t y, uint64_t z) {
    return (uint64_t{level} << 60) | (x << 40) | (y << 20) | z;
}

// Inserts every key into both sets, comparing each answer; then probes.
void expect_same_as_plain_set(OccupiedCells& cells, const std::vector<uint64_t>& keys,
                              const std::vector<uint64_t>& probes) {
    std::unordered_set<uint64_t> plain;
    for (uint64_t k : keys) ASSERT_EQ(cells.insert(k), plain.insert(k).second) << std::hex << k;
    EXPECT_EQ(cells.size(), plain.size());
    for (uint64_t k : probes) EXPECT_EQ(cells.contains(k), plain.count(k) == 1) << std::hex << k;
}

uint64_t next_random(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// Keys of one level crowded into a 64-cell cube (with repeats) share blocks
// and make the table grow many times over; keys that share a block, straddle
// a block edge, or differ only in level must stay apart.
TEST(OccupiedCells, CrowdedKeysGetTheAnswersOfAPlainSet) {
    OccupiedCells cells;
    std::vector<uint64_t> keys;
    uint64_t s = 99;
    for (int i = 0; i < 200000; ++i) {
        const uint64_t r = next_random(s);
        keys.push_back(cell(5, 1000 + (r & 63), 2000 + ((r >> 6) & 63), 7 + ((r >> 12) & 63)));
    }
    // The same cells at other levels, and the edges of the 20-bit cell range.
    keys.push_back(cell(4, 1000, 2000, 7));
    keys.push_back(cell(15, 0xFFFFF, 0xFFFFF, 0xFFFFF));
    keys.push_back(cell(0, 0, 0, 0));
    std::vector<uint64_t> probes = keys;
    for (uint64_t x : {999, 1000, 1003, 1004, 1007, 1008, 1063, 1064})
        for (uint64_t z : {6, 7, 8, 70, 71})
            for (uint32_t level : {4u, 5u, 6u}) probes.push_back(cell(level, x, 2000, z));
    probes.push_back(cell(15, 0xFFFFF, 0xFFFFF, 0xFFFFE));
    probes.push_back(cell(14, 0xFFFFF, 0xFFFFF, 0xFFFFF));
    expect_same_as_plain_set(cells, keys, probes);
}

// Keys far apart each need a block of their own; keys filling a cube share
// them and take far less memory per key.
TEST(OccupiedCells, ADenseLevelTakesFarLessMemoryPerKeyThanASparseOne) {
    OccupiedCells sparse;
    OccupiedCells dense;
    std::vector<uint64_t> sparse_keys;
    std::vector<uint64_t> dense_keys;
    for (uint64_t i = 0; i < 100000; ++i) {
        sparse_keys.push_back(cell(7, (i % 400) * 16, (i / 400) * 16, 8 * (i % 3)));
        dense_keys.push_back(cell(7, i % 100, (i / 100) % 100, i / 10000));
    }
    expect_same_as_plain_set(sparse, sparse_keys, sparse_keys);
    expect_same_as_plain_set(dense, dense_keys, sparse_keys);
    EXPECT_LT(dense.memory_bytes() * 8, sparse.memory_bytes());
}

// Levels 0 to 2 are bitmaps over their whole grid (147, 442 and 884 cells
// per axis). Keys whose low 4 level bits read 0 to 2 but whose cells lie
// beyond that grid (level 16 to 18) still count, apart from every grid cell.
TEST(OccupiedCells, WholeGridLevelsAndKeysBeyondTheirGrid) {
    OccupiedCells cells;
    std::vector<uint64_t> keys;
    for (uint32_t level : {0u, 1u, 2u}) {
        const uint64_t last = grid_cells(level) - 1;
        for (uint64_t v :
             {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{8}, last - 1, last, last + 1, uint64_t{0xFFFFF}})
            for (int axis = 0; axis < 3; ++axis) {
                keys.push_back(cell(level, axis == 0 ? v : 5, axis == 1 ? v : 5, axis == 2 ? v : 5));
                keys.push_back(cell(level, v, v, v));
            }
    }
    std::vector<uint64_t> probes = keys;
    probes.push_back(cell(0, 5, 5, 6));
    probes.push_back(cell(1, 5, 6, 5));
    probes.push_back(cell(2, 5, 13, 5));
    probes.push_back(cell(3, 5, 5, 5));
    expect_same_as_plain_set(cells, keys, probes);
}

// Shards let several threads ask and insert at once, each the keys of its
// own shard, into the shared whole-grid bitmaps and their own deeper levels;
// the answers must be those of a plain set, whatever the shard count.
TEST(OccupiedCells, ThreadsInsertingTheirOwnShardsAgreeWithAPlainSet) {
    std::vector<uint64_t> keys;
    uint64_t s = 7;
    for (int i = 0; i < 120000; ++i) {
        const uint64_t r = next_random(s);
        const uint32_t level = static_cast<uint32_t>(r % 7);
        const uint64_t span = std::min<uint64_t>(grid_cells(level), 300);
        keys.push_back(cell(level, (r >> 8) % span, (r >> 24) % span, (r >> 40) % 24));
    }
    for (unsigned shards : {1u, 3u, 8u}) {
        OccupiedCells cells(shards);
        cells.prepare_concurrent_inserts();
        std::vector<std::vector<char>> added(shards, std::vector<char>(keys.size(), 0));
        std::vector<std::vector<char>> seen(shards, std::vector<char>(keys.size(), 0));
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < shards; ++t)
            threads.emplace_back([&, t] {
                for (size_t i = 0; i < keys.size(); ++i)
                    if (cells.shard_of(keys[i]) == t) {
                        seen[t][i] = cells.contains_in_shard(t, keys[i]);
                        added[t][i] = cells.insert_in_shard(t, keys[i]);
                    }
            });
        for (std::thread& t : threads) t.join();
        std::unordered_set<uint64_t> plain;
        for (size_t i = 0; i < keys.size(); ++i) {
            const bool first = plain.insert(keys[i]).second;
            const unsigned shard = cells.shard_of(keys[i]);
            EXPECT_EQ(added[shard][i] != 0, first) << shards << " shards, key " << i;
            EXPECT_EQ(seen[shard][i] != 0, !first) << shards << " shards, key " << i;
        }
        EXPECT_EQ(cells.size(), plain.size()) << shards;
        for (uint64_t k : keys) ASSERT_TRUE(cells.contains(k));
        EXPECT_FALSE(cells.contains(cell(3, 400, 400, 30)));
    }
}

// Batch placement takes a point through every level from kRegionLevel down
// on the one thread that owns its cell at kRegionLevel: each deeper cell of
// the point must be in that same shard, at the edges of the cube too.
TEST(OccupiedCells, EveryDeeperCellOfAPointIsInTheShardOfItsRegion) {
    CopcInfo info;
    info.center_x = 500;
    info.center_y = -20;
    info.center_z = 40;
    info.halfsize = 250;
    OccupiedCells cells(7);
    uint64_t s = 3;
    for (int i = 0; i < 20000; ++i) {
        auto coordinate = [&](double center) {
            const uint64_t r = next_random(s);
            // Some on the cube's faces, where the cell indices are clamped.
            if (r % 50 == 0) return center + (r % 100 < 50 ? -info.halfsize : info.halfsize);
            return center - info.halfsize + 2 * info.halfsize * static_cast<double>(r >> 11) * 0x1.0p-53;
        };
        const double x = coordinate(info.center_x), y = coordinate(info.center_y), z = coordinate(info.center_z);
        const unsigned region = cells.shard_of(grid_cell_key(kRegionLevel, info, x, y, z));
        for (uint32_t level = kRegionLevel + 1; level <= kDeepestDerivedLevel; ++level)
            ASSERT_EQ(cells.shard_of(grid_cell_key(level, info, x, y, z)), region)
                << "level " << level << " of (" << x << ", " << y << ", " << z << ")";
    }
}

}  // namespace
}  // namespace tevo::copc
