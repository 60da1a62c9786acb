// A node whose records are more than an iterator holds at once (64 MiB): it
// is checked whole first and decoded again as it is read, by every iterator.
#include <gtest/gtest.h>

#include "copc_test_util.hpp"
#include "support/oracle.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/copc/writer.hpp"

namespace tevo::copc {
namespace {

using namespace tevo::copc::test;

constexpr uint32_t kPoints = 2300000;  // of 30 bytes: 69 MB of records

// Point i of the node, made on demand: a list of them would take 350 MB.
las::Point point_at(const las::Format& f, uint32_t i) {
    return make_point(f, (i % 1000) * 0.1, (i / 1000 % 1000) * 0.1, (i % 4999) * 0.01, i);
}

class Generated final : public PointSource {
public:
    explicit Generated(las::Format f) : f_(f) {}
    bool next(las::Point& out) override {
        if (i_ == kPoints) return false;
        out = point_at(f_, i_++);
        return true;
    }

private:
    las::Format f_;
    uint32_t i_ = 0;
};

TEST(CopcLargeNode, IsCheckedWholeThenReadAgainByEveryIterator) {
    const std::string path = testing::scratch_dir("copc_large_node") + "/large.copc.laz";
    const las::Header h = make_header(6);
    {
        auto f = io::FileWriter::create(path);
        ASSERT_TRUE(f);
        auto writer = CopcWriter::begin(std::move(*f), h, 1, static_cast<int32_t>(kPoints));
        ASSERT_TRUE(writer);
        Generated source(h.point_format);
        ASSERT_TRUE(writer->write(source, 0));
    }
    Entry root;
    {
        auto r = CopcReader::open(path);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->hierarchy().size(), 1u);
        root = r->hierarchy().begin()->second;
        ASSERT_EQ(root.point_count, static_cast<int32_t>(kPoints));
    }
    const std::vector<uint8_t> intact = read_file(path);
    for (const bool hurt : {false, true}) {
        if (hurt) {
            // Half way into the chunk, inside its largest layer, X/Y.
            std::vector<uint8_t> damaged = intact;
            damaged[root.offset + static_cast<uint64_t>(root.byte_size) / 2] ^= 0x10;
            write_file(path, damaged);
        }
        for (const unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(::testing::Message() << (hurt ? "damaged" : "intact") << ", threads " << threads);
            auto r = CopcReader::open(path);
            ASSERT_TRUE(r);
            r->set_decode_threads(threads);
            auto it = r->query_points(LodSelection::all(), BoundsSelection::all());
            ASSERT_TRUE(it);
            uint64_t points = 0, wrong = 0;
            las::Point p;
            Expected<bool, CopcError> more = true;
            while ((more = it->next(p)) && *more) {
                const las::Point expected = point_at(h.point_format, static_cast<uint32_t>(points++));
                wrong += std::lround(p.x * 100) != std::lround(expected.x * 100) || p.intensity != expected.intensity;
            }
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(points, hurt ? 0u : kPoints);
            EXPECT_EQ(more.has_value(), !hurt);
        }
    }
}

}  // namespace
}  // namespace tevo::copc
