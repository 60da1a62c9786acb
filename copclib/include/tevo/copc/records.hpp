// The records a COPC file is made of and that writer and reader share: octree
// keys, hierarchy entries, in-memory octree nodes, the COPC info record and
// axis-aligned boxes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tevo/common/expected.hpp"
#include "tevo/common/hash.hpp"
#include "tevo/copc/errors.hpp"
#include "tevo/las/header.hpp"
#include "tevo/las/vlr.hpp"

namespace tevo::copc {

// Node cubes, the root cube, query boxes: min (x, y, z) and max (x, y, z).
using Vector = las::Vector3;
using Bounds = las::Bounds;

// The root cube of a header box: centre (max + min) / 2, half size the largest
// of centre - min over the axes (a NaN difference is passed over).
struct RootCube {
    double center_x = 0, center_y = 0, center_z = 0;
    double halfsize = 0;
    Bounds bounds() const;
    static RootCube of(const Bounds& box);
};

// Inclusive on every face; a NaN coordinate is never inside.
bool contains(const Bounds& cube, double x, double y, double z);

struct VoxelKey {
    int32_t level = -1;
    int32_t x = 0, y = 0, z = 0;

    bool operator==(const VoxelKey&) const = default;

    static constexpr VoxelKey root() { return {0, 0, 0, 0}; }
    // Child i: bit 0 of i selects x, bit 1 y, bit 2 z; child 0 is the low corner.
    std::array<VoxelKey, 8> children() const;
    // The key's cube inside the root cube. The maximum is counted from the root
    // minimum, not as min + side, so neighbouring cubes share faces exactly.
    Bounds bounds(const Bounds& root) const;
};

struct VoxelKeyHash {
    size_t operator()(const VoxelKey& k) const noexcept {
        const auto word = [](int32_t hi, int32_t lo) {
            return uint64_t{static_cast<uint32_t>(hi)} << 32 | static_cast<uint32_t>(lo);
        };
        return static_cast<size_t>(hash::words(word(k.level, k.x), word(k.y, k.z)));
    }
};

// One 32-byte hierarchy entry. A point_count of -1 marks a pointer to a child
// hierarchy page whose position and length are offset and byte_size.
struct Entry {
    VoxelKey key;
    uint64_t offset = 0;
    int32_t byte_size = 0;
    int32_t point_count = 0;

    static constexpr size_t kSize = 32;
    bool operator==(const Entry&) const = default;

    void append_to(std::vector<uint8_t>& out) const;
    static Entry load(const uint8_t* p);  // kSize bytes
};

// An octree node in memory: none or exactly 8 children (in VoxelKey::children
// order), its entry and its cube.
struct OctreeNode {
    std::vector<OctreeNode> children;
    Entry entry;
    Bounds bounds;

    // Key (-1, 0, 0, 0), counts 0, box 0, no children yet (room for 8).
    static OctreeNode create();
};

// The COPC info record. On disk 160 bytes: these nine values, then 88 reserved
// zero bytes.
struct CopcInfo {
    double center_x = 0, center_y = 0, center_z = 0;
    double halfsize = 0;
    double spacing = 0;
    uint64_t root_hier_offset = 0;
    uint64_t root_hier_size = 0;
    double gpstime_minimum = 0;
    double gpstime_maximum = 0;

    static constexpr size_t kRecordSize = 160;
    static constexpr size_t kValuesSize = 72;
    bool operator==(const CopcInfo&) const = default;

    las::Vlr to_vlr() const;
    // The first 72 bytes; shorter data is Io "failed to fill whole buffer".
    static Expected<CopcInfo, CopcError> parse(std::span<const uint8_t> data);
};

inline constexpr const char* kCopcUserId = "copc";
inline constexpr uint16_t kCopcInfoRecordId = 1;
inline constexpr uint16_t kHierarchyRecordId = 1000;
inline constexpr const char* kCopcInfoDescription = "COPC info VLR";
inline constexpr const char* kHierarchyDescription = "EPT Hierarchy";
// The spacing of the root level: the root cube's side over this many cells.
inline constexpr double kRootCells = 147.0;

}  // namespace tevo::copc
