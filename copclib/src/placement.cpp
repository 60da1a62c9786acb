// Placement of single points: by capacity, and by grid along the point's
// chain of nodes or, off the chain, among every node that holds it.
#include <cstdint>
#include <vector>

#include "placement.hpp"
#include "writer_state.hpp"

namespace tevo::copc::detail {

namespace {

// The candidates of a point that lies inside one child cube per level form
// a single chain from the root down. A child's extent on an axis depends only
// on its bit for that axis: the low half runs from the node's minimum to child
// 0's maximum, the high half from there to the node's maximum (the cube
// arithmetic gives exactly these values), so two range tests per axis find
// the child, where the general search tests all eight cubes. The node's box
// is carried down from its parent and the middle computed as child 0's cube
// is, so the walk reads no cube of the tree: one memory line per level. A
// point on a face between two children, where the general search collects
// several branches, is left to it (false); so is one outside the root cube.
bool place_on_chain(WriterState& s, const las::Point& p, uint64_t max_depth) {
    std::vector<OctreeNode*>& chain = s.candidates;
    chain.clear();
    OctreeNode* node = &s.root;
    Bounds box = s.root.bounds;
    if (!contains(box, p.x, p.y, p.z)) return false;
    for (;;) {
        const VoxelKey& key = node->entry.key;
        if (node->children.empty() && static_cast<uint64_t>(key.level) < max_depth) s.create_children(*node);
        chain.push_back(node);
        if (node->children.empty()) break;
        size_t child = 0;
        const ChainStep step = chain_step(s.root_cube, key, p, box, child);
        if (step == ChainStep::OnFace) return false;
        if (step == ChainStep::InNone) break;  // the chain ends here
        node = &node->children[child];
    }
    return true;
}

// The first candidate whose cell is free takes the point, else the last one.
CopcStatus place_in_cells(WriterState& s, const las::Point& p) {
    const std::vector<OctreeNode*>& candidates = s.candidates;
    OctreeNode* chosen = candidates.back();
    for (OctreeNode* c : candidates) {
        const uint64_t key = grid_cell_key(static_cast<uint32_t>(c->entry.key.level), s.info, p.x, p.y, p.z);
        if (s.occupied_cells.insert(key)) {
            chosen = c;
            break;
        }
    }

    if (auto r = s.append_record(chosen->entry.key, p); !r) return r;
    chosen->entry.point_count += 1;
    s.header.add_point(p);
    s.update_gps(p);
    return s.store.spill_if_over_budget();
}

}  // namespace

CopcStatus place_by_capacity(WriterState& s, const las::Point& p) {
    OctreeNode* target = nullptr;
    std::vector<OctreeNode*>& stack = s.stack;
    stack.assign(1, &s.root);
    while (!stack.empty()) {
        OctreeNode* node = stack.back();
        stack.pop_back();
        if (!contains(node->bounds, p.x, p.y, p.z)) continue;
        if (node->entry.point_count < s.max_node_size) {
            target = node;
            break;
        }
        if (node->children.empty()) s.create_children(*node);
        for (OctreeNode& child : node->children) stack.push_back(&child);
    }
    if (target == nullptr) return unexpected(CopcError::of(CopcErrorKind::PointNotAddedToAnyNode));

    // The record is stored before the point is counted, so that a point the
    // header's transforms cannot hold leaves no trace in counts and bounds.
    if (auto r = s.append_record(target->entry.key, p); !r) return r;
    target->entry.point_count += 1;
    s.header.add_point(p);
    s.update_gps(p);

    if (target->entry.point_count >= s.max_node_size) {
        auto buffer = s.take_node(target->entry.key);
        if (!buffer) return unexpected(std::move(buffer).error());
        auto chunk = s.compressor->compress_chunk(std::move(*buffer));
        if (!chunk) return unexpected(CopcError::io(std::move(chunk).error()));
        s.entries.push_back(Entry{target->entry.key, chunk->chunk_start, static_cast<int32_t>(chunk->byte_count),
                                  static_cast<int32_t>(chunk->point_count)});
    }
    return s.store.spill_if_over_budget();
}

void search_candidates(WriterState& s, const las::Point& p, uint64_t max_depth) {
    std::vector<OctreeNode*>& stack = s.stack;
    s.candidates.clear();
    stack.assign(1, &s.root);
    while (!stack.empty()) {
        OctreeNode* node = stack.back();
        stack.pop_back();
        if (!contains(node->bounds, p.x, p.y, p.z)) continue;
        if (node->children.empty() && static_cast<uint64_t>(node->entry.key.level) < max_depth)
            s.create_children(*node);
        s.candidates.push_back(node);
        for (OctreeNode& child : node->children) stack.push_back(&child);
    }
}

CopcStatus place_by_grid(WriterState& s, const las::Point& p, uint64_t max_depth) {
    if (place_on_chain(s, p, max_depth)) return place_in_cells(s, p);
    search_candidates(s, p, max_depth);
    if (s.candidates.empty()) return place_by_capacity(s, p);
    return place_in_cells(s, p);
}

}  // namespace tevo::copc::detail
