/*
 * Tests the COPC record types: the root cube built around a bounding box, voxel keys with their
 * child order and sub-cube bounds, point containment, the fixed-size hierarchy entry, a fresh
 * octree node, and the info record's bytes. Each test compares against expectations worked out by
 * hand from small boxes, so a change in rounding or layout shows up as an exact mismatch.
 */
#include "tevo/copc/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tevo/common/bytes.hpp"

namespace tevo::copc {
namespace {

// Takes the min corner first and the max corner second, each in x, y, z order.
Bounds box(double x0, double y0, double z0, double x1, double y1, double z1) {
    Bounds b;
    b.min = {x0, y0, z0};
    b.max = {x1, y1, z1};
    return b;
}

TEST(RootCube, IsCentredOnTheBoxWithItsLargestHalfExtent) {
    // The box spans 10, 4 and 2, so the centre is (5, 2, 1) and the half extents are 5, 2 and 1.
    // The largest, 5, serves every axis, which gives y -3..7 and z -4..6.
    const RootCube c = RootCube::of(box(0, 0, 0, 10, 4, 2));
    EXPECT_EQ(c.center_x, 5);
    EXPECT_EQ(c.center_y, 2);
    EXPECT_EQ(c.center_z, 1);
    EXPECT_EQ(c.halfsize, 5);
    EXPECT_EQ(c.bounds(), box(0, -3, -4, 10, 7, 6));
}

// A NaN extent never wins the maximum. In the first box z is NaN and x still gives 5. In the
// second box x is NaN, leaving y's 4 / 2 = 2 over z's 1.
TEST(RootCube, PassesOverAnAxisWhoseExtentIsNotANumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(RootCube::of(box(0, 0, nan, 10, 4, 2)).halfsize, 5);
    EXPECT_EQ(RootCube::of(box(nan, 0, 0, 1, 4, 2)).halfsize, 2);
}

TEST(RootCube, HoldsEveryFaceOfItsBox) {
    // Boxes whose centre +- half size misses a face by a rounding step.
    const Bounds boxes[] = {
        box(46.36, 482.5, 342.82, 78.39, 861.62, 638.37),
        box(253.3, -397.95, 14.49, 446.24, -222.48999999999998, 307.03000000000003),
        box(707.88, 979.61, -822.96, 1108.18, 1184.85, -747.57),
        box(-49.99, 1000.03, 10, 149.96, 1179.99, 69.99),
        // Far from the origin with a small extent: the half size's own last
        // place is too small to move the faces.
        box(539407.443, 4181000.5, 10, 539483.312, 4181010.25, 20),
    };
    // Streaming min.x names the failing box, since every listed box has a distinct one.
    for (const Bounds& b : boxes) {
        const Bounds cube = RootCube::of(b).bounds();
        EXPECT_TRUE(cube.min.x <= b.min.x && cube.min.y <= b.min.y && cube.min.z <= b.min.z) << b.min.x;
        EXPECT_TRUE(cube.max.x >= b.max.x && cube.max.y >= b.max.y && cube.max.z >= b.max.z) << b.min.x;
    }
}

TEST(VoxelKey, ChildrenFollowTheBitOrderXThenYThenZ) {
    // Child i takes bit 0 for x, bit 1 for y and bit 2 for z, appended to the doubled parent
    // coordinates one level down.
    const std::array<VoxelKey, 8> expected = {{{1, 0, 0, 0},
                                               {1, 1, 0, 0},
                                               {1, 0, 1, 0},
                                               {1, 1, 1, 0},
                                               {1, 0, 0, 1},
                                               {1, 1, 0, 1},
                                               {1, 0, 1, 1},
                                               {1, 1, 1, 1}}};
    EXPECT_EQ(VoxelKey::root().children(), expected);
    // Child 5 is binary 101 under (3, 1, 2): x = 2*3+1 = 7, y = 2*1+0 = 2, z = 2*2+1 = 5, at level
    // 3.
    EXPECT_EQ((VoxelKey{2, 3, 1, 2}.children()[5]), (VoxelKey{3, 7, 2, 5}));
}

TEST(VoxelKey, BoundsInTheRootCube) {
    struct Case {
        VoxelKey key;
        Bounds root;
        Bounds expected;
    };
    // In the first case, level 1 of a side-8 root has side 4, so (1, 0, 1) spans x 4..8, y 0..4, z
    // 4..8. In the third case, level 2 has side 2, so x = 3 gives 6..8. In the last case, side 8 /
    // 4 = 2 also steps y and z: y = 10 + 1*2 = 12.
    const Case cases[] = {
        {{1, 1, 0, 1}, box(0, 0, 0, 8, 8, 8), box(4, 0, 4, 8, 4, 8)},
        {{0, 0, 0, 0}, box(-1, -2, -3, 1, 0, -1), box(-1, -2, -3, 1, 0, -1)},
        {{2, 3, 0, 1}, box(0, 0, 0, 8, 8, 8), box(6, 0, 2, 8, 2, 4)},
        // The x extent of the root serves every axis.
        {{2, 0, 1, 0}, box(0, 10, 20, 8, 99, 99), box(0, 12, 20, 2, 14, 22)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.key.bounds(c.root), c.expected)
            << c.key.level << "-" << c.key.x << "-" << c.key.y << "-" << c.key.z;
    }
}

TEST(VoxelKey, NeighbouringCubesShareTheirFacesExactly) {
    // A side that is not a binary fraction: min + side would drift from the
    // neighbour's minimum.
    const Bounds root = box(0.1, 0.1, 0.1, 0.1 + 10.0 / 3.0, 0.1 + 10.0 / 3.0, 0.1 + 10.0 / 3.0);
    // Level 5 has 2^5 = 32 cubes along x; ASSERT stops at the first pair whose shared face
    // differs.
    for (int32_t x = 0; x + 1 < 32; ++x) {
        const Bounds a = VoxelKey{5, x, 0, 0}.bounds(root);
        const Bounds b = VoxelKey{5, x + 1, 0, 0}.bounds(root);
        ASSERT_EQ(a.max.x, b.min.x) << x;
    }
}

TEST(VoxelKey, OutermostCubesEndOnTheRootFaces) {
    // The x extent stands in for z here, and root min z + that extent falls
    // short of root max z: a point on the top face would fit no child.
    const Bounds root = RootCube::of(box(-495.48, -305.22, -271.67, -434.05, 119.25, 224.88)).bounds();
    // last is 2^level - 1, e.g. 7 at level 3. The far corner cube must end exactly on root.max and
    // the near one start exactly on root.min.
    for (int32_t level = 1; level <= 12; ++level) {
        const int32_t last = (1 << level) - 1;
        EXPECT_EQ(VoxelKey({level, last, last, last}).bounds(root).max, root.max) << level;
        EXPECT_EQ(VoxelKey({level, 0, 0, 0}).bounds(root).min, root.min) << level;
    }
}

// Both the min and the max faces are inside. One ulp beyond either face, or NaN in any coordinate,
// is outside.
TEST(Contains, FacesAreInsideAndNanNever) {
    const Bounds cube = box(0, 0, 0, 1, 1, 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x, y, z;
        bool inside;
    };
    const Case cases[] = {
        {0, 0, 0, true},
        {1, 1, 1, true},
        {0.5, 1, 0, true},
        {std::nextafter(1.0, 2.0), 0.5, 0.5, false},
        {0.5, std::nextafter(0.0, -1.0), 0.5, false},
        {nan, 0.5, 0.5, false},
        {0.5, 0.5, nan, false},
    };
    for (const Case& c : cases) EXPECT_EQ(contains(cube, c.x, c.y, c.z), c.inside) << c.x << " " << c.y << " " << c.z;
}

TEST(Entry, StoresItsFieldsAtTheirOffsets) {
    // The key is (level 3, x -1, y 2, z 7), then offset, byte_size 1234 and point_count -1. The
    // key fills 0..15, the 64-bit offset 16..23, and the two 32-bit counts 24 and 28.
    const Entry e{{3, -1, 2, 7}, 0x0102030405060708ull, 1234, -1};
    std::vector<uint8_t> out;
    e.append_to(out);
    ASSERT_EQ(out.size(), Entry::kSize);
    EXPECT_EQ(bytes::load<int32_t>(out.data()), 3);
    EXPECT_EQ(bytes::load<int32_t>(out.data() + 4), -1);
    EXPECT_EQ(bytes::load<int32_t>(out.data() + 12), 7);
    EXPECT_EQ(bytes::load<uint64_t>(out.data() + 16), 0x0102030405060708ull);
    EXPECT_EQ(bytes::load<int32_t>(out.data() + 24), 1234);
    EXPECT_EQ(bytes::load<int32_t>(out.data() + 28), -1);
    // load must read the appended bytes back to an equal Entry.
    EXPECT_EQ(Entry::load(out.data()), e);
}

TEST(OctreeNode, CreateGivesAnUnkeyedEmptyNode) {
    const OctreeNode n = OctreeNode::create();
    // Level -1 marks a node that has no key yet.
    EXPECT_EQ(n.entry.key, (VoxelKey{-1, 0, 0, 0}));
    EXPECT_EQ(n.entry.offset, 0u);
    EXPECT_EQ(n.entry.byte_size, 0);
    EXPECT_EQ(n.entry.point_count, 0);
    EXPECT_TRUE(n.children.empty());
    EXPECT_EQ(n.bounds, Bounds{});
}

TEST(CopcInfo, RecordHoldsNineValuesThenReservedZeros) {
    // The nine values are stored as 8-byte fields at 0, 8, ..., 64, filling bytes 0..71. Halfsize
    // is the fourth, at 24, and the last value is at 64.
    CopcInfo info{1.5, -2.5, 3.25, 73.5, 1.0, 0x1122334455667788ull, 160, -5.0, 5.0};
    const las::Vlr v = info.to_vlr();
    EXPECT_EQ(v.user_id, "copc");
    EXPECT_EQ(v.record_id, 1);
    EXPECT_EQ(v.description, "COPC info VLR");
    ASSERT_EQ(v.data.size(), 160u);
    EXPECT_EQ(bytes::load<double>(v.data.data() + 24), 73.5);
    EXPECT_EQ(bytes::load<uint64_t>(v.data.data() + 40), 0x1122334455667788ull);
    EXPECT_EQ(bytes::load<uint64_t>(v.data.data() + 48), 160u);
    EXPECT_EQ(bytes::load<double>(v.data.data() + 64), 5.0);
    for (size_t i = 72; i < 160; ++i) ASSERT_EQ(v.data[i], 0) << i;
    auto back = CopcInfo::parse(v.data);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, info);
}

TEST(CopcInfo, ParseNeedsSeventyTwoBytesAndAcceptsMore) {
    const std::vector<uint8_t> full = CopcInfo{1, 2, 3, 4, 5, 6, 7, 8, 9}.to_vlr().data;
    struct Case {
        size_t size;
        bool ok;
    };
    // 72 bytes are the least parse accepts. 71 and 0 fail with an Io error and a fixed message,
    // and the full 160 parse too.
    for (const Case c : {Case{72, true}, Case{71, false}, Case{0, false}, Case{160, true}}) {
        auto r = CopcInfo::parse(std::span(full.data(), c.size));
        ASSERT_EQ(r.has_value(), c.ok) << c.size;
        if (c.ok) {
            EXPECT_EQ(r->gpstime_maximum, 9);
        } else {
            EXPECT_EQ(r.error().kind, CopcErrorKind::Io);
            EXPECT_EQ(describe_copc_error(r.error()), "failed to fill whole buffer");
        }
    }
    std::vector<uint8_t> longer = full;
    // Padding with 0xAB past byte 72 still parses, so parse does not look at bytes past 72.
    longer.resize(400, 0xAB);
    EXPECT_TRUE(CopcInfo::parse(longer));
}

}  // namespace
}  // namespace tevo::copc
