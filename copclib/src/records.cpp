#include "tevo/copc/records.hpp"

#include <cmath>

#include "tevo/common/bytes.hpp"
#include "tevo/common/io.hpp"

namespace tevo::copc {

Bounds RootCube::bounds() const {
    Bounds b;
    b.min = {center_x - halfsize, center_y - halfsize, center_z - halfsize};
    b.max = {center_x + halfsize, center_y + halfsize, center_z + halfsize};
    return b;
}

RootCube RootCube::of(const Bounds& box) {
    RootCube c;
    c.center_x = (box.max.x + box.min.x) * 0.5;
    c.center_y = (box.max.y + box.min.y) * 0.5;
    c.center_z = (box.max.z + box.min.z) * 0.5;
    // The largest half extent; an axis whose difference is NaN drops out, and
    // std::fmax does exactly that.
    double h = c.center_x - box.min.x;
    h = std::fmax(h, c.center_y - box.min.y);
    h = std::fmax(h, c.center_z - box.min.z);
    // centre +- h can miss the box's own faces by a rounding step, and the
    // points on those faces (the extreme points that defined the box) would
    // then be refused as outside the cube. Widen h until the cube holds the box.
    auto short_of_box = [&](double hh) {
        const double centres[3] = {c.center_x, c.center_y, c.center_z};
        const double mins[3] = {box.min.x, box.min.y, box.min.z};
        const double maxs[3] = {box.max.x, box.max.y, box.max.z};
        for (int i = 0; i < 3; ++i) {
            if (centres[i] - hh > mins[i] || centres[i] + hh < maxs[i]) return true;
        }
        return false;
    };
    // Widening h by its own last place does not move centre +- h once the
    // centre is much larger than h, so widen by the last place of the largest
    // face coordinate instead.
    for (int i = 0; i < 64 && std::isfinite(h) && short_of_box(h); ++i) {
        const double far =
            std::fmax(std::fmax(std::fabs(c.center_x), std::fabs(c.center_y)), std::fabs(c.center_z)) + h;
        const double step = std::nextafter(far, INFINITY) - far;
        h = std::fmax(std::nextafter(h, INFINITY), h + step);
    }
    c.halfsize = h;
    return c;
}

bool contains(const Bounds& cube, double x, double y, double z) {
    // Written as positive comparisons so that NaN fails every one of them.
    return cube.min.x <= x && x <= cube.max.x && cube.min.y <= y && y <= cube.max.y && cube.min.z <= z &&
           z <= cube.max.z;
}

std::array<VoxelKey, 8> VoxelKey::children() const {
    std::array<VoxelKey, 8> out;
    for (int32_t i = 0; i < 8; ++i) {
        out[static_cast<size_t>(i)] =
            VoxelKey{level + 1, 2 * x + (i & 1), 2 * y + ((i >> 1) & 1), 2 * z + ((i >> 2) & 1)};
    }
    return out;
}

Bounds VoxelKey::bounds(const Bounds& root) const {
    // 2^level as an integer first; levels beyond 62 cannot name a real cube and
    // are clamped only to keep the shift defined.
    const int shift = level < 0 ? 0 : (level > 62 ? 62 : level);
    const double cells = static_cast<double>(uint64_t{1} << shift);
    const double side = (root.max.x - root.min.x) / cells;
    Bounds b;
    b.min = {root.min.x + x * side, root.min.y + y * side, root.min.z + z * side};
    b.max = {root.min.x + (static_cast<double>(x) + 1) * side, root.min.y + (static_cast<double>(y) + 1) * side,
             root.min.z + (static_cast<double>(z) + 1) * side};
    // The outermost cubes end on the root's own faces: min + 2^level * side
    // can fall a rounding step short of them, and a point on such a face would
    // then fit no cube of the level below its parent.
    const int64_t last = (int64_t{1} << shift) - 1;
    if (level >= 0) {
        if (x == last) b.max.x = root.max.x;
        if (y == last) b.max.y = root.max.y;
        if (z == last) b.max.z = root.max.z;
    }
    return b;
}

void Entry::append_to(std::vector<uint8_t>& out) const {
    bytes::append<int32_t>(out, key.level);
    bytes::append<int32_t>(out, key.x);
    bytes::append<int32_t>(out, key.y);
    bytes::append<int32_t>(out, key.z);
    bytes::append<uint64_t>(out, offset);
    bytes::append<int32_t>(out, byte_size);
    bytes::append<int32_t>(out, point_count);
}

Entry Entry::load(const uint8_t* p) {
    Entry e;
    e.key.level = bytes::load<int32_t>(p);
    e.key.x = bytes::load<int32_t>(p + 4);
    e.key.y = bytes::load<int32_t>(p + 8);
    e.key.z = bytes::load<int32_t>(p + 12);
    e.offset = bytes::load<uint64_t>(p + 16);
    e.byte_size = bytes::load<int32_t>(p + 24);
    e.point_count = bytes::load<int32_t>(p + 28);
    return e;
}

OctreeNode OctreeNode::create() {
    OctreeNode n;
    n.children.reserve(8);
    n.entry.key = VoxelKey{-1, 0, 0, 0};
    return n;
}

las::Vlr CopcInfo::to_vlr() const {
    las::Vlr v;
    v.user_id = kCopcUserId;
    v.record_id = kCopcInfoRecordId;
    v.description = kCopcInfoDescription;
    v.data.reserve(kRecordSize);
    bytes::append<double>(v.data, center_x);
    bytes::append<double>(v.data, center_y);
    bytes::append<double>(v.data, center_z);
    bytes::append<double>(v.data, halfsize);
    bytes::append<double>(v.data, spacing);
    bytes::append<uint64_t>(v.data, root_hier_offset);
    bytes::append<uint64_t>(v.data, root_hier_size);
    bytes::append<double>(v.data, gpstime_minimum);
    bytes::append<double>(v.data, gpstime_maximum);
    v.data.resize(kRecordSize, 0);
    return v;
}

Expected<CopcInfo, CopcError> CopcInfo::parse(std::span<const uint8_t> data) {
    if (data.size() < kValuesSize) return unexpected(CopcError::io(io::kUnexpectedEof));
    const uint8_t* p = data.data();
    CopcInfo i;
    i.center_x = bytes::load<double>(p);
    i.center_y = bytes::load<double>(p + 8);
    i.center_z = bytes::load<double>(p + 16);
    i.halfsize = bytes::load<double>(p + 24);
    i.spacing = bytes::load<double>(p + 32);
    i.root_hier_offset = bytes::load<uint64_t>(p + 40);
    i.root_hier_size = bytes::load<uint64_t>(p + 48);
    i.gpstime_minimum = bytes::load<double>(p + 56);
    i.gpstime_maximum = bytes::load<double>(p + 64);
    return i;
}

}  // namespace tevo::copc
