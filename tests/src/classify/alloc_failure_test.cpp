// Allocation failures inside the long runs (support/refusal.hpp refuses
// them on demand).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <new>
#include <optional>

#include "classify_support.hpp"
#include "support/oracle.hpp"
#include "support/refusal.hpp"
#include "tevo/app/dispatch.hpp"
#include "tevo/classify/wires.hpp"
#include "tevo/copc/reader.hpp"

namespace tevo::classify {
namespace {

using namespace tevo::classify::testing;
using tevo::testing::Refusal;
namespace fs = std::filesystem;

// A failure at any allocation while the grid grows leaves it whole: the
// failure reaches the caller as std::bad_alloc, and unwinding destroys what
// was built without touching freed or foreign memory.
TEST(SegmentGridAllocationFailure, EveryFailedAllocationUnwindsCleanly) {
    std::vector<WireSegment> segments;
    for (int i = 0; i < 6; ++i)
        segments.push_back({{i * 3.0, 0, 0}, {i * 3.0 + 16, 10, 0}, 0.3, static_cast<uint8_t>(i)});
    const PlanBox box{0, 0, 40, 12};
    const size_t cells = build_segment_grid(segments, 0.6, box).cells.size();
    ASSERT_GT(cells, 300u);
    for (int64_t nth = 0;; ++nth) {
        std::optional<size_t> built;
        try {
            const auto refusal = Refusal::at(nth);
            built = build_segment_grid(segments, 0.6, box).cells.size();
        } catch (const std::bad_alloc&) {
        }
        if (built) {
            EXPECT_EQ(*built, cells);  // no allocation left to refuse
            break;
        }
    }
}

class LongRunUnderRefusal : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = tevo::testing::scratch_dir("alloc_failure_" + std::to_string(::getpid()));
        in_ = dir_ + "/corridor.copc.laz";
        bench::scene::SceneOptions opt;
        opt.points = 30000;
        opt.seed = 5;
        auto s = write_scene_copc(opt, in_);
        ASSERT_TRUE(s) << s.error();
        scene_.emplace(std::move(*s));
        las_ = dir_ + "/corridor.las";
        ASSERT_TRUE(bench::scene::generate(opt, las_, ""));
    }
    static void TearDownTestSuite() {
        scene_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The command's answer through dispatch, as the window calls it.
    static app::CommandResult invoke(const std::string& command, const app::Json& args) {
        auto app_handle = std::make_shared<RecordingApp>();
        std::promise<app::CommandResult> answer;
        auto answered = answer.get_future();
        app::Runtime runtime;
        StderrCapture quiet;
        app::dispatch_command(app_handle, runtime, command, args,
                              [&answer](app::CommandResult r) { answer.set_value(std::move(r)); });
        return answered.get();
    }

    static std::vector<uint8_t> classes_of(const std::string& path) {
        std::vector<uint8_t> out;
        auto reader = copc::CopcReader::open(path);
        if (!reader) return out;
        auto points = reader->query_points(copc::LodSelection::all(), copc::BoundsSelection::all());
        las::Point p;
        while (points) {
            auto more = points->next(p);
            if (!more || !*more) break;
            out.push_back(p.classification);
        }
        return out;
    }

    static inline std::string dir_, in_, las_;
    static inline std::optional<bench::scene::Scene> scene_;
};

// One wire of the model gets a vertex at longitude 0, latitude 0: a span of
// thousands of kilometres that the grid once registered cell by cell until
// memory ran out, and then took the process down. Refusing every allocation
// above 64 MiB stands in for a memory cap: the run completes, and it changes
// the classes of the points near the span's start only, to its class.
TEST_F(LongRunUnderRefusal, FarVertexRunStaysWithinTheFile) {
    const std::string normal_out = dir_ + "/normal.copc.laz", far_out = dir_ + "/far.copc.laz";
    app::Json normal = scene_model(*scene_, in_, normal_out);
    app::Json far = scene_model(*scene_, in_, far_out);
    auto& wire = far["primaryWires"][0];
    wire.push_back(app::Json::array({0.0, 0.0, wire.back()[2]}));
    const auto normal_answer = invoke("classify_from_model", app::Json{{"input", normal}});
    ASSERT_TRUE(normal_answer) << normal_answer.error();

    app::CommandResult far_answer = unexpected(std::string("not run"));
    {
        const auto refusal = Refusal::above(64u << 20);
        far_answer = invoke("classify_from_model", app::Json{{"input", far}});
    }
    ASSERT_TRUE(far_answer) << far_answer.error();
    EXPECT_EQ(*far_answer, far_out);

    // The writer's shuffle reorders the points: compare how many each class holds.
    const auto a = classes_of(normal_out), b = classes_of(far_out);
    ASSERT_EQ(a.size(), 30000u);
    ASSERT_EQ(b.size(), a.size());
    std::map<uint8_t, int64_t> gained;
    for (uint8_t c : a) --gained[c];
    for (uint8_t c : b) ++gained[c];
    const uint8_t primary = scene_->codes().primary_wires;
    for (const auto& [cls, change] : gained) {
        if (cls == primary) {
            EXPECT_GE(change, 0);
        } else {
            EXPECT_LE(change, 0) << "class " << int(cls);
        }
    }
}

// An allocation that fails inside a worker ends the run with a text: the
// command's text for an abnormal end, or the writer's own words for memory
// that ran out; never another fault's. The process goes on and the next run
// succeeds.
TEST_F(LongRunUnderRefusal, AllocationFailureEndsTheRunWithItsText) {
    struct Case {
        std::string command;
        app::Json args;
        std::string panicked;
    };
    const Case cases[] = {
        {"classify_from_model", app::Json{{"input", scene_model(*scene_, in_, dir_ + "/refused.copc.laz")}},
         "Classification thread panicked"},
        {"convert_file", app::Json{{"inputPath", las_}, {"outputPath", dir_ + "/converted.copc.laz"}},
         "Conversion thread panicked"},
    };
    for (const auto& c : cases) {
        app::CommandResult answer = app::Json();
        {
            const auto refusal = Refusal::above(1u << 20);
            answer = invoke(c.command, c.args);
        }
        ASSERT_FALSE(answer) << c.command << " answered " << answer->dump();
        EXPECT_TRUE(answer.error() == c.panicked ||
                    answer.error().ends_with("memory allocation failed: the points do not fit in memory"))
            << answer.error();
        const auto again = invoke(c.command, c.args);
        EXPECT_TRUE(again) << c.command << ": " << again.error();
    }
}

}  // namespace
}  // namespace tevo::classify
