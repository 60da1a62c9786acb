// Many long runs at once, called as the window calls them (dispatch_command):
// a few go, the others wait their turn without holding a thread of the
// runtime, quick commands and cancels are answered meanwhile, and a cancel
// ends a waiting run at once. The runs going are held inside their first
// progress event until the test lets them on, so that nothing here depends
// on how fast the machine is.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/commands/convert/test_las.hpp"
#include "support/oracle.hpp"
#include "tevo/dispatch/dispatch.hpp"
#include "tevo/pipeline/worker_queue.hpp"

namespace tevo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipeline::kRunsAtOnce;
using pipeline::kWaitingForTurn;

// Patience for what a correct build does at once; only a fault waits it out.
constexpr auto kPatience = 60s;

// Records every event by its file, and holds each run's worker inside its
// events until the gate opens.
class GatedApp final : public AppHandle {
public:
    void emit(const std::string& event, const Json& payload) override {
        std::unique_lock lock(mutex_);
        const std::string file = payload["file"].get<std::string>();
        events_[file].push_back(payload);
        const bool waiting = payload["message"] == kWaitingForTurn;
        if (waiting) ++waiting_said_;
        // Events of a run's worker: the conversion's "converting", the
        // classification's every event but the one that says it waits.
        const bool from_worker =
            event == "classification-progress" ? !waiting : payload["status"] == "converting";
        changed_.notify_all();
        if (from_worker && !open_) {
            held_.insert(file);
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        }
    }

    // Waits until `ready` holds (checked under the lock).
    bool wait_for(const std::function<bool()>& ready) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, ready);
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Under the lock, from `wait_for`'s predicate, or once the runs are over.
    const std::set<std::string>& held() const { return held_; }
    size_t waiting_said() const { return waiting_said_; }
    std::vector<Json> events(const std::string& file) {
        std::lock_guard lock(mutex_);
        return events_[file];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::set<std::string> held_;
    size_t waiting_said_ = 0;
    std::map<std::string, std::vector<Json>> events_;
};

// Lets held runs on before the runtime's end waits for its tasks, whatever
// the test's outcome.
struct OpenAtEnd {
    GatedApp& app;
    ~OpenAtEnd() { app.open(); }
};

// Answers by a name of the test's choosing; each must come exactly once.
class Answers {
public:
    Resolver resolver(const std::string& name) {
        return [this, name](CommandResult r) {
            std::lock_guard lock(mutex_);
            EXPECT_TRUE(answers_.emplace(name, std::move(r)).second) << name << " answered twice";
            changed_.notify_all();
        };
    }
    // The answer of `name`, once it has come; nothing after the patience.
    std::optional<CommandResult> get(const std::string& name) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kPatience, [&] { return answers_.count(name) != 0; })) return std::nullopt;
        return answers_.at(name);
    }
    // "ok", the error text, or "no answer".
    std::string text(const std::string& name) {
        const auto a = get(name);
        if (!a) return "no answer";
        return *a ? "ok" : a->error();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, CommandResult> answers_;
};

class LongRunsTakeTurns : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tevo::testing::scratch_dir("runs_take_turns_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A small LAS file of its own for each run.
    std::string input(int i) {
        const std::string path = dir_ + "/in" + std::to_string(i) + ".las";
        std::vector<las::Vlr> vlrs{tevo::testing::wkt_record(tevo::testing::epsg_wkt(32610))};
        auto s = tevo::testing::write_las(path, 6, 500, std::move(vlrs), tevo::testing::grid_points(500000, 4000000, 10));
        EXPECT_TRUE(s) << s.error();
        return path;
    }
    std::string output(int i) const { return dir_ + "/out" + std::to_string(i) + ".copc.laz"; }

    void convert(Runtime& runtime, const std::string& name, const std::string& in, const std::string& out) {
        EXPECT_TRUE(dispatch_command(app_, runtime, "convert_file", Json{{"inputPath", in}, {"outputPath", out}},
                                     answers_.resolver(name)));
    }
    void call(Runtime& runtime, const std::string& name, const std::string& command, const Json& args) {
        EXPECT_TRUE(dispatch_command(app_, runtime, command, args, answers_.resolver(name)));
    }

    // The statuses and messages of a file's events, "status: message" each.
    std::vector<std::string> story(const std::string& file) {
        std::vector<std::string> out;
        for (const auto& e : app_->events(file))
            out.push_back(e["status"].get<std::string>() + ": " + e["message"].get<std::string>());
        return out;
    }

    std::string dir_;
    std::shared_ptr<GatedApp> app_ = std::make_shared<GatedApp>();
    Answers answers_;
};

// More runs than the runtime has threads: a few go, every other one says it
// waits, and while the runs going are held a validation and a cancel of
// every waiting run are answered, the waiting runs end cancelled, and no
// file of theirs appears. Once the gate opens the runs going end as usual,
// the one whose cancel came meanwhile without its output.
TEST_F(LongRunsTakeTurns, QuickCommandsAndCancelsAreAnsweredWhileRunsWait) {
    constexpr int kRuns = 70;
    std::vector<std::string> inputs;
    for (int i = 0; i < kRuns; ++i) inputs.push_back(input(i));
    const std::set<std::string> inputs_only = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
        return names;
    }();

    Runtime runtime;
    const OpenAtEnd open_at_end{*app_};
    for (int i = 0; i < kRuns; ++i) convert(runtime, "convert " + std::to_string(i), inputs[i], output(i));
    ASSERT_TRUE(app_->wait_for([&] {
        return app_->held().size() == kRunsAtOnce && app_->waiting_said() == kRuns - kRunsAtOnce;
    })) << "runs going " << app_->held().size() << ", waiting " << app_->waiting_said();

    call(runtime, "validate", "validate_epsg", Json{{"code", 4326}});
    const auto valid = answers_.get("validate");
    ASSERT_TRUE(valid && *valid);
    EXPECT_EQ((**valid)["valid"], true);

    std::vector<int> going, waited;
    for (int i = 0; i < kRuns; ++i) (app_->held().count(inputs[i]) ? going : waited).push_back(i);
    ASSERT_EQ(going.size(), kRunsAtOnce);
    for (int i : waited) call(runtime, "cancel " + std::to_string(i), "cancel_conversion", Json{{"inputPath", inputs[i]}});
    for (int i : waited) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(answers_.text("cancel " + n), "ok");
        EXPECT_EQ(answers_.text("convert " + n), "Conversion cancelled");
        EXPECT_EQ(story(inputs[i]), (std::vector<std::string>{"reading: Reading input file...",
                                                              std::string("reading: ") + kWaitingForTurn,
                                                              "cancelled: Conversion cancelled"}))
            << n;
    }
    for (int i : waited) EXPECT_FALSE(fs::exists(output(i))) << i;

    call(runtime, "cancel going", "cancel_conversion", Json{{"inputPath", inputs[going[0]]}});
    EXPECT_EQ(answers_.text("cancel going"), "ok");
    app_->open();
    EXPECT_EQ(answers_.text("convert " + std::to_string(going[0])), "Conversion cancelled");
    EXPECT_EQ(answers_.text("convert " + std::to_string(going[1])), "ok");
    EXPECT_FALSE(fs::exists(output(going[0])));
    EXPECT_TRUE(fs::exists(output(going[1])));

    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(dir_)) after.insert(e.path().filename().string());
    after.erase(fs::path(output(going[1])).filename().string());
    EXPECT_EQ(after, inputs_only);
}

// A cancel reaches every run of its input: the waiting one ends at once and
// leaves the flag for the one going, which ends cancelled once let on. The
// classification waits for the same turns as the conversions, and its own
// cancel ends it while it waits. The runs left waiting start as slots free
// and finish.
TEST_F(LongRunsTakeTurns, ACancelEndsTheWaitingRunAtOnceAndStillReachesTheRunGoing) {
    static_assert(kRunsAtOnce == 2, "the scene below fills two slots");
    const std::string a = input(0), b = input(1), c = input(2);
    const std::string copc_in = dir_ + "/never-read.copc.laz";
    Json model = Json{{"inputPath", copc_in}, {"outputPath", dir_ + "/classified.copc.laz"}};
    Json classes = Json::object();
    for (const char* list : {"poles", "primaryWires", "secondaryWires", "telecomWires", "underbuiltWires", "guyWires",
                             "serviceWires", "crossarms"}) {
        model[list] = Json::array();
        classes[list] = 1;
    }
    model["classes"] = classes;

    Runtime runtime;
    const OpenAtEnd open_at_end{*app_};
    convert(runtime, "a going", a, output(0));
    ASSERT_TRUE(app_->wait_for([&] { return app_->held().size() == 1; }));
    convert(runtime, "b going", b, output(1));
    ASSERT_TRUE(app_->wait_for([&] { return app_->held().size() == 2; }));
    convert(runtime, "a waiting", a, output(2));
    ASSERT_TRUE(app_->wait_for([&] { return app_->waiting_said() == 1; }));
    call(runtime, "classify waiting", "classify_from_model", Json{{"input", model}});
    ASSERT_TRUE(app_->wait_for([&] { return app_->waiting_said() == 2; }));
    convert(runtime, "c waiting", c, output(3));
    ASSERT_TRUE(app_->wait_for([&] { return app_->waiting_said() == 3; }));

    call(runtime, "cancel classification", "cancel_classification", Json{{"inputPath", copc_in}});
    EXPECT_EQ(answers_.text("cancel classification"), "ok");
    EXPECT_EQ(answers_.text("classify waiting"), "Classification cancelled");
    EXPECT_EQ(story(copc_in), (std::vector<std::string>{std::string("classifying: ") + kWaitingForTurn}));

    call(runtime, "cancel a", "cancel_conversion", Json{{"inputPath", a}});
    EXPECT_EQ(answers_.text("cancel a"), "ok");
    EXPECT_EQ(answers_.text("a waiting"), "Conversion cancelled");

    app_->open();
    EXPECT_EQ(answers_.text("a going"), "Conversion cancelled");
    EXPECT_EQ(answers_.text("b going"), "ok");
    EXPECT_EQ(answers_.text("c waiting"), "ok");
    for (int i : {0, 2}) EXPECT_FALSE(fs::exists(output(i))) << i;
    for (int i : {1, 3}) EXPECT_TRUE(fs::exists(output(i))) << i;
    EXPECT_FALSE(fs::exists(dir_ + "/classified.copc.laz"));
    EXPECT_EQ(story(c).back(), "done: Saved to " + output(3));
}

}  // namespace
}  // namespace tevo::app
