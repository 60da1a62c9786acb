// What a COPC writer holds between begin and release: the output header and
// stream, the octree with its node index, the node store and the settings.
// Every part of the writer (header building, placement, close) works on it.
#pragma once

#include <tsl/robin_map.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node_store.hpp"
#include "placement.hpp"
#include "tevo/common/io.hpp"
#include "tevo/copc/compressor.hpp"
#include "tevo/copc/writer.hpp"

namespace tevo::copc::detail {

inline constexpr const char* kOutOfMemory = "memory allocation failed: the points do not fit in memory";

// A node of the writer's tree with what batch placement needs of it.
struct NodeSlot {
    OctreeNode* node = nullptr;
    NodeBuffer* buffer = nullptr;
    unsigned append_shard = 0;  // whose thread appends its records (batch placement)
};

// One writer's state, which its parts share.
struct WriterState {
    las::Header header;
    std::optional<CopcCompressor> compressor;
    std::vector<Entry> entries;
    OctreeNode root;
    NodeStore store;
    OccupiedCells occupied_cells;
    // Every node of the tree by key, with its buffer once it has one and the
    // thread of batch placement that appends to it; the slots keep their
    // address while nodes are added.
    tsl::robin_map<VoxelKey, std::unique_ptr<NodeSlot>, VoxelKeyHash> node_index;
    // The file under its own name until commit (writers made by create).
    std::optional<io::StagedFile> staged;
    std::function<bool()> cancel_check;
    // Bytes of one stored record (the LASzip items' sizes).
    size_t record_size = 0;
    uint64_t start_offset = 0;
    CopcInfo info;
    int32_t min_node_size = kDefaultMinNodeSize;
    int32_t max_node_size = kDefaultMaxNodeSize;
    unsigned compression_threads = 0;
    // Close starts a node only while the record bytes from the first node not
    // yet written to it stay within this window, so that few finished chunks
    // wait for the stream.
    size_t close_window_bytes = kCloseWindowBytes;
    bool closed = false;
    // What a close that had begun to write failed with.
    std::optional<CopcError> failure;
    Bounds root_cube;
    // Scratch lists of the node searches, kept to spare an allocation per point.
    std::vector<OctreeNode*> stack;
    std::vector<OctreeNode*> candidates;

    WriterState() { store.budget = kDefaultSpillBudget; }

    // Only finite times count: a range with an infinity in it is one that
    // readers refuse.
    void update_gps(const las::Point& p) {
        if (!p.gps_time || !std::isfinite(*p.gps_time)) return;
        const double t = *p.gps_time;
        if (t < info.gpstime_minimum) info.gpstime_minimum = t;
        if (t > info.gpstime_maximum) info.gpstime_maximum = t;
    }

    OctreeNode make_child(const VoxelKey& key) const {
        OctreeNode n = OctreeNode::create();
        n.entry.key = key;
        n.bounds = key.bounds(root_cube);
        return n;
    }

    void add_to_index(OctreeNode& node) {
        auto slot = std::make_unique<NodeSlot>();
        slot->node = &node;
        node_index.try_emplace(node.entry.key, std::move(slot));
    }

    // A node gets all eight children or, when an allocation fails, none.
    // They are kept in room reserved for eight, so their addresses hold.
    void create_children(OctreeNode& node) {
        std::vector<OctreeNode> children;
        children.reserve(8);
        for (const VoxelKey& k : node.entry.key.children()) children.push_back(make_child(k));
        node.children = std::move(children);
        for (OctreeNode& child : node.children) add_to_index(child);
    }

    CopcStatus append_record(const VoxelKey& key, const las::Point& p) {
        return store.append_record(key, header, p, record_size);
    }

    // Takes a node's records out of the store, spilled ones included.
    Expected<std::vector<uint8_t>, CopcError> take_node(const VoxelKey& key) {
        if (store.buffers().find(key) == store.buffers().end()) return std::vector<uint8_t>{};
        if (auto slot = node_index.find(key); slot != node_index.end()) slot->second->buffer = nullptr;
        return store.take(key);
    }
};

}  // namespace tevo::copc::detail
