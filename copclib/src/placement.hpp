// Where the COPC writer puts each point: the placement grid's cell keys, the
// set of cells taken, and capacity, grid and batch placement. Internal to the
// writer; tests include it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "tevo/copc/errors.hpp"
#include "tevo/copc/records.hpp"
#include "tevo/copc/writer.hpp"
#include "tevo/las/point.hpp"

namespace tevo::copc {

// The deepest level grid placement creates for an announced count.
uint64_t grid_max_depth(int32_t num_points, int32_t max_node_size);
// Cells per axis of the placement grid at `level` (over the whole root cube).
uint64_t grid_cells(uint32_t level);
// One 64-bit key per (level, cell): level in bits 60-63, x cell 40-59,
// y cell 20-39, z cell 0-19.
uint64_t grid_cell_key(uint32_t level, const CopcInfo& info, double x, double y, double z);
// The key at `level` of the cell holding a point whose key at the deeper
// level `from` is `key`; equal to grid_cell_key at `level` for any point, as
// from level 1 on each level's cell edges halve exactly. Needs
// 1 <= level <= from <= 12 (deeper cell indices no longer fit their 20 bits).
uint64_t coarser_cell_key(uint64_t key, uint32_t from, uint32_t level);

// From this level down to level 12, the cells that lie in one cell of this
// level belong to one shard of OccupiedCells: one thread can take a point
// through all of those levels, in point order among the points of its cells.
inline constexpr uint32_t kRegionLevel = 3;
// The deepest level whose cell keys coarser_cell_key derives.
inline constexpr uint32_t kDeepestDerivedLevel = 12;

// The grid cells taken by grid placement, as a set of cell keys
// (grid_cell_key). Levels 0 to 2 are bitmaps over their whole grid; the
// deeper levels are hash tables of blocks of 4 x 4 x 4 cells with a bit per
// cell, so that cells crowded together cost a bit each, and a lone cell what
// a key in a plain hash set would.
//
// The set is split into shards, so that several threads can insert at once,
// each into the shards it owns; the answers do not depend on the shard
// count. Keys of levels kRegionLevel to kDeepestDerivedLevel go by their cell
// at kRegionLevel, the others by block of cells.
class OccupiedCells {
public:
    explicit OccupiedCells(unsigned shards = 1);
    OccupiedCells(OccupiedCells&&) noexcept;
    OccupiedCells& operator=(OccupiedCells&&) noexcept;
    ~OccupiedCells();

    // Adds `key`; true when it was not present before.
    bool insert(uint64_t key);
    bool contains(uint64_t key) const;
    size_t size() const;
    // Heap bytes held, roughly; and those of the deeper levels alone, which
    // grow with the points (the whole grids are address space the system
    // fills only where points are).
    size_t memory_bytes() const;
    size_t table_bytes() const;

    unsigned shard_count() const;
    unsigned shard_of(uint64_t key) const;
    // Makes the whole-grid bitmaps, which the shards share; call before
    // inserting from several threads.
    void prepare_concurrent_inserts();
    // insert for a key of `shard` (shard_of(key)). Threads may call it at once
    // when no two of them pass the same shard.
    bool insert_in_shard(unsigned shard, uint64_t key);
    // contains for a key of `shard`, while threads insert into other shards.
    bool contains_in_shard(unsigned shard, uint64_t key) const;
    // Starts loading what inserting `key` into `shard` will look at, so that
    // a run of inserts waits for memory once, not once per key.
    void prefetch(unsigned shard, uint64_t key) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace detail {

struct WriterState;

enum class ChainStep { Child, OnFace, InNone };

// 2^-k for k = 0 to 62: multiplying by it is exactly dividing by 2^k.
inline constexpr std::array<double, 63> kInversePowersOfTwo = [] {
    std::array<double, 63> out{};
    for (size_t k = 0; k < out.size(); ++k) out[k] = 1.0 / static_cast<double>(uint64_t{1} << k);
    return out;
}();

// One step down a point's chain: the child of `key` (whose box is `box`) that
// holds the point, with `box` narrowed to it. A child's extent on an axis
// depends only on its bit for that axis; the middle is child 0's maximum as
// VoxelKey::bounds computes it (an even index is never the last, which bounds
// moves onto the root's face).
inline ChainStep chain_step(const Bounds& root_cube, const VoxelKey& key, const las::Point& p, Bounds& box,
                            size_t& child) {
    const double side = (root_cube.max.x - root_cube.min.x) *
                        kInversePowersOfTwo[static_cast<size_t>(std::clamp<int64_t>(int64_t{key.level} + 1, 0, 62))];
    const Vector mid{root_cube.min.x + (static_cast<double>(2 * key.x) + 1) * side,
                     root_cube.min.y + (static_cast<double>(2 * key.y) + 1) * side,
                     root_cube.min.z + (static_cast<double>(2 * key.z) + 1) * side};
    const bool lx = p.x >= box.min.x && p.x <= mid.x, hx = p.x >= mid.x && p.x <= box.max.x;
    const bool ly = p.y >= box.min.y && p.y <= mid.y, hy = p.y >= mid.y && p.y <= box.max.y;
    const bool lz = p.z >= box.min.z && p.z <= mid.z, hz = p.z >= mid.z && p.z <= box.max.z;
    if ((lx && hx) || (ly && hy) || (lz && hz)) return ChainStep::OnFace;
    if (!(lx || hx) || !(ly || hy) || !(lz || hz)) return ChainStep::InNone;
    (hx ? box.min.x : box.max.x) = mid.x;
    (hy ? box.min.y : box.max.y) = mid.y;
    (hz ? box.min.z : box.max.z) = mid.z;
    child = size_t{hx} | (size_t{hy} << 1) | (size_t{hz} << 2);
    return ChainStep::Child;
}

// The placement strategies of write, on a point that passed the attribute
// and root-cube checks.
CopcStatus place_by_capacity(WriterState& s, const las::Point& p);
CopcStatus place_by_grid(WriterState& s, const las::Point& p, uint64_t max_depth);
// Every node whose cube holds the point, depth first from the root (the last
// child first), into s.candidates, creating children down to max_depth on
// the way.
void search_candidates(WriterState& s, const las::Point& p, uint64_t max_depth);

// Grid placement of the first `num_points` points of `source` in batches
// on several threads, with the same outcome as placing them one by one.
// Advances `index` by the points pulled; true when the source ran dry.
bool place_in_batches(WriterState& s, PointSource& source, int32_t num_points, uint64_t max_depth, int64_t& index,
                      std::optional<CopcError>& remembered, std::optional<CopcError>& placement_error);

}  // namespace detail
}  // namespace tevo::copc
