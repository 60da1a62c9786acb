// Allocation failures inside the long runs (support/refusal.hpp refuses
// them on demand).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>

#include "classify_support.hpp"
#include "copclib/copc_test_util.hpp"
#include "support/oracle.hpp"
#include "support/refusal.hpp"
#include "tevo/classify/poles.hpp"
#include "tevo/classify/wires.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/dispatch/dispatch.hpp"

namespace tevo::classify {
namespace {

using namespace tevo::classify::testing;
using tevo::testing::allocations_made;
using tevo::testing::blocks_held;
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
        laz_ = dir_ + "/corridor.laz";
        ASSERT_TRUE(bench::scene::generate(opt, laz_, ""));
    }
    static void TearDownTestSuite() {
        scene_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The command's answer through dispatch, as the window calls it; with
    // the allocation `refused` of the run refused (none when negative).
    static app::CommandResult invoke(const std::string& command, const app::Json& args,
                                     app::AppHandlePtr app_handle = std::make_shared<RecordingApp>(),
                                     int64_t refused = -1) {
        std::promise<app::CommandResult> answer;
        auto answered = answer.get_future();
        app::Runtime runtime;
        StderrCapture quiet;
        // The run ends with its answer: what comes after belongs to the test.
        const auto refusal = Refusal::at(refused);
        app::dispatch_command(app_handle, runtime, command, args, [&](app::CommandResult r) {
            refusal.lift();
            answer.set_value(std::move(r));
        });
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

    static inline std::string dir_, in_, las_, laz_;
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

// Each allocation of the pole phase in turn fails: the reader's node cache
// and decoding threads, the clustering's grid of cubes, the pole key set.
// The phase ends with the keys it finds without a failure, a text, or a
// std::bad_alloc that the worker's boundary takes; and it gives back every
// block it took, the reader's included.
TEST_F(LongRunUnderRefusal, EveryFailedAllocationOfThePolePhaseEndsItCleanly) {
    // A small scene: the phase's allocations are each tried in turn.
    bench::scene::SceneOptions opt;
    opt.points = 4000;
    opt.seed = 5;
    const std::string in = dir_ + "/poles.copc.laz";
    auto scene = write_scene_copc(opt, in);
    ASSERT_TRUE(scene) << scene.error();
    std::vector<Polyline> poles;
    for (const auto& f : scene->features())
        if (f.kind == bench::scene::FeatureKind::Pole) {
            Polyline& line = poles.emplace_back();
            for (const auto& v : f.vertices) line.push_back({v.x, v.y, v.z});
        }
    ASSERT_FALSE(poles.empty());
    const auto t = ClassificationThresholds::from_units_per_meter(scene->units_per_meter());
    const auto& tr = scene->header().transforms;
    const AxisTransform tx{tr.x.scale, tr.x.offset}, ty{tr.y.scale, tr.y.offset}, tz{tr.z.scale, tr.z.offset};
    enum class Outcome { Keys, Text, Thrown };
    int64_t start = 0;
    // As the classification sets the reader up: a node cache and decoding threads.
    auto run = [&](int64_t refused, PoleKeySet& keys) {
        auto reader = copc::CopcReader::open(in);
        if (!reader) return Outcome::Text;
        reader->set_node_cache_limit(uint64_t{256} << 20);
        reader->set_decode_threads(2);
        StderrCapture quiet;
        const auto refusal = Refusal::at(refused);
        start = allocations_made();
        try {
            auto found = classify_poles(*reader, poles, t, tx, ty, tz, in);
            if (!found) {
                EXPECT_FALSE(found.error().empty()) << "allocation " << refused;
                return Outcome::Text;
            }
            keys = std::move(*found);
            return Outcome::Keys;
        } catch (const std::bad_alloc&) {
            return Outcome::Thrown;
        }
    };

    PoleKeySet reference;
    ASSERT_EQ(run(-1, reference), Outcome::Keys);
    const int64_t allocations = allocations_made() - start;
    ASSERT_GT(reference.size(), 64u);
    for (int64_t nth = 0; nth < allocations; ++nth) {
        const int64_t held = blocks_held();
        {
            PoleKeySet keys;
            if (run(nth, keys) == Outcome::Keys) {
                EXPECT_TRUE(keys == reference) << "allocation " << nth;
            }
        }
        EXPECT_EQ(blocks_held(), held) << "allocation " << nth;
    }
}

// Notes, for each progress event of a run, how many allocations had been
// made since the run began.
class MarkingApp final : public app::AppHandle {
public:
    void emit(const std::string&, const app::Json& payload) override {
        const int64_t at = allocations_made() - start_;
        const auto& message = payload["message"];
        std::lock_guard lock(mutex_);
        marks_.emplace_back(message.is_string() ? message.get<std::string>() : std::string(), at);
    }

    // The count at the first (or last) event whose message starts with `prefix`.
    std::optional<int64_t> at(const std::string& prefix, bool last) const {
        std::lock_guard lock(mutex_);
        std::optional<int64_t> found;
        for (const auto& [message, count] : marks_)
            if (message.starts_with(prefix)) {
                found = count;
                if (!last) break;
            }
        return found;
    }
    int64_t made() const { return allocations_made() - start_; }

private:
    const int64_t start_ = allocations_made();
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, int64_t>> marks_;
};

// A failed allocation anywhere in a run, whichever thread makes it, ends that
// run and no more: the answer is an error text (or, when all that failed was
// an event or a helper thread, the whole output), nothing is left at the
// output path or beside it, every block the run took is given back, and the
// next run succeeds. The allocations are picked from each phase of the run,
// as its progress events mark them out.
TEST_F(LongRunUnderRefusal, FailedAllocationInEveryPhaseEndsOnlyThatRun) {
    // A phase starts at the first (or last) event whose message starts so.
    struct Phase {
        const char* name;
        const char* message;
        bool last;
    };
    struct Case {
        std::string command;
        app::Json args;
        std::string output;
        std::vector<Phase> phases;
    };
    const std::string converted = dir_ + "/spread.copc.laz", classified = dir_ + "/spread-classified.copc.laz";
    const std::vector<Phase> conversion = {{"scan", "Scanning bounds", false},
                                           {"placement", "Writing COPC", false},
                                           {"close", "Writing COPC", true},
                                           {"verification", "verify:", false}};
    // LAZ input is decoded on threads of its own.
    const Case cases[] = {
        {"convert_file", app::Json{{"inputPath", las_}, {"outputPath", converted}}, converted, conversion},
        {"convert_file", app::Json{{"inputPath", laz_}, {"outputPath", converted}}, converted, conversion},
        {"classify_from_model",
         app::Json{{"input", scene_model(*scene_, in_, classified)}},
         classified,
         {{"open", "Opening input", false},
          {"poles", "Phase 1: Classifying", false},
          {"grid", "Phase 2: Building", false},
          {"streaming", "Phase 2: Streaming", false}}},
    };
    constexpr int64_t kSamples = 16;
    const auto names_before = copc::test::names_in(dir_);
    for (const auto& c : cases) {
        auto marks = std::make_shared<MarkingApp>();
        ASSERT_TRUE(invoke(c.command, c.args, marks)) << c.command;
        const int64_t total = marks->made();
        ASSERT_TRUE(fs::remove(c.output));
        for (size_t k = 0; k < c.phases.size(); ++k) {
            const auto from = marks->at(c.phases[k].message, c.phases[k].last);
            const auto to = k + 1 < c.phases.size() ? marks->at(c.phases[k + 1].message, c.phases[k + 1].last)
                                                    : std::optional<int64_t>(total);
            ASSERT_TRUE(from && to && *from < *to) << c.command << ", " << c.phases[k].name;
            std::set<int64_t> picked;
            for (int64_t i = 0; i < kSamples; ++i) picked.insert(*from + (*to - *from) * i / kSamples);
            for (const int64_t nth : picked) {
                const std::string where = c.command + ", " + c.phases[k].name + ", allocation " + std::to_string(nth);
                const int64_t held = blocks_held();
                {
                    const auto answer = invoke(c.command, c.args, std::make_shared<MarkingApp>(), nth);
                    if (answer) {
                        auto written = copc::CopcReader::open(c.output);
                        ASSERT_TRUE(written) << where;
                        EXPECT_EQ(written->header().number_of_points, 30000u) << where;
                        fs::remove(c.output);
                    } else {
                        EXPECT_FALSE(answer.error().empty()) << where;
                    }
                    EXPECT_EQ(copc::test::names_in(dir_), names_before)
                        << where << ": " << (answer ? "" : answer.error());
                }
                EXPECT_EQ(blocks_held(), held) << where;
            }
        }
        const auto again = invoke(c.command, c.args);
        EXPECT_TRUE(again) << c.command << ": " << again.error();
        fs::remove(c.output);
    }
}

}  // namespace
}  // namespace tevo::classify
