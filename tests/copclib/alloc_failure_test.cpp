// CopcWriter when an allocation fails. The writer's tables once kept a grown
// size over the old arrays when growing failed, and destroying them then
// freed foreign memory: the process died where the write should have failed.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "copc_test_util.hpp"
#include "support/oracle.hpp"
#include "support/refusal.hpp"
#include "tevo/copc/reader.hpp"

namespace tevo::copc {
namespace {

using namespace tevo::copc::test;
using tevo::testing::allocations_made;
using tevo::testing::blocks_held;
using tevo::testing::Refusal;

enum class Outcome { Written, OutOfMemory, OtherError };

// Each allocation of placement in turn fails (creation, the batch, the
// tree's nodes and their index, the node buffers, the taken cells of the
// deep levels, spilling, placement by capacity), and a spread of those of
// close and destruction. The write ends with the writer's out-of-memory
// error (or a std::bad_alloc that the caller's worker boundary takes), or
// completes whole when all that failed was starting a helper thread; and
// everything it took is given back.
TEST(CopcWriterAllocationFailure, AFailedAllocationEndsTheWriteCleanly) {
    const las::Header h = make_header(6);
    // A crowd that fills the top levels' cells and goes on to the deep ones,
    // and points all over the box; more come than announced, so the last go
    // by capacity, and a small memory budget sends records to the spill file.
    std::vector<las::Point> points = make_points(h.point_format, 300, box(10, 10, 10, 10.5, 10.5, 10.25), 11);
    const auto spread = make_points(h.point_format, 100, h.bounds, 12);
    points.insert(points.end(), spread.begin(), spread.end());
    const int32_t announced = static_cast<int32_t>(points.size()) - 20;
    const std::string path = tevo::testing::scratch_dir("copc_alloc_failure") + "/out.copc.laz";

    int64_t start = 0, closing = -1;
    auto write = [&](int64_t refused) {
        auto file = io::FileWriter::create(path);
        if (!file) return Outcome::OtherError;
        VectorSource source(points);
        const auto refusal = Refusal::at(refused);
        start = allocations_made();
        try {
            auto w = CopcWriter::begin(std::move(*file), h, 4, 16);
            if (!w) return Outcome::OtherError;
            w->set_spill_budget(4 << 10);
            w->set_compression_threads(3, 4000);
            // Close asks before its first node: where placement has ended.
            w->set_cancel_check([&] {
                if (closing < 0) closing = allocations_made() - start;
                return false;
            });
            auto written = w->write(source, announced);
            if (written) return Outcome::Written;
            return describe_copc_error(written.error()) == "memory allocation failed: the points do not fit in memory"
                       ? Outcome::OutOfMemory
                       : Outcome::OtherError;
        } catch (const std::bad_alloc&) {
            return Outcome::OutOfMemory;
        }
    };

    ASSERT_EQ(write(-1), Outcome::Written);
    const int64_t placement = closing, total = allocations_made() - start;
    ASSERT_GT(placement, 0);
    constexpr int64_t kCloseSamples = 40;
    for (int64_t i = 0; i < placement + kCloseSamples; ++i) {
        const int64_t nth = i < placement ? i : placement + (total - placement) * (i - placement) / kCloseSamples;
        const int64_t held = blocks_held();
        const Outcome outcome = write(nth);
        EXPECT_EQ(blocks_held(), held) << "allocation " << nth;
        ASSERT_NE(outcome, Outcome::OtherError) << "allocation " << nth;
        if (outcome == Outcome::Written) {
            auto reader = CopcReader::open(path);
            ASSERT_TRUE(reader) << "allocation " << nth;
            EXPECT_EQ(reader->header().number_of_points, points.size()) << "allocation " << nth;
        }
    }
}

}  // namespace
}  // namespace tevo::copc
