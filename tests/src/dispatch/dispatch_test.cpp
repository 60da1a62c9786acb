/*
 * Checks how dispatch_command routes commands onto a Runtime, and how the Runtime grows its
 * threads. RecordingApp records emitted events, and Answers collects each resolver's result under
 * a mutex so a test can wait until a given number have arrived. echo_table builds a table whose
 * bodies answer their own name and arguments, so a test can replace single entries with bodies
 * that block or throw. The tests cover six routed names, rejected names, get_file_serve_url
 * answered before the call returns, quick commands getting through while long runs block, a
 * throwing body, and the thread limit.
 */
#include "tevo/dispatch/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tevo/file_server/token_registry.hpp"

namespace tevo::app {
namespace {

using namespace std::chrono_literals;

// Events are appended under the lock in the order they are emitted; the tests read `events`
// directly only after every answer has come in.
class RecordingApp : public AppHandle {
public:
    void emit(const std::string& event, const Json& payload) override {
        std::lock_guard lock(mutex_);
        events.emplace_back(event, payload);
    }
    std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> events;
};

// Collects the answers of calls, each of which must come exactly once.
class Answers {
public:
    // The number chosen by the test is stored beside the result, because answers are kept in
    // arrival order rather than number order; a test that needs order must sort them.
    Resolver resolver(int call) {
        return [this, call](CommandResult r) {
            std::lock_guard lock(mutex_);
            answers_.emplace_back(call, std::move(r));
            changed_.notify_all();
        };
    }
    // The answers once `count` have arrived (or after a timeout).
    std::vector<std::pair<int, CommandResult>> wait_for(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // The wait's outcome is ignored, so after a timeout the answers so far are returned and
        // the caller's size check reports the shortfall; with a timeout of 0ms the predicate is
        // checked only once.
        changed_.wait_for(lock, timeout, [&] { return answers_.size() >= count; });
        return answers_;
    }
    size_t size() {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int, CommandResult>> answers_;
};

// Every command answers its own name and the arguments it was given.
CommandTable echo_table(std::atomic<int>* calls = nullptr) {
    // Each body counts its call when a counter is given, emits one "called" event carrying its
    // name, and answers {"command": name, "args": args}.
    auto echo = [calls](std::string name) {
        return [calls, name](const AppHandlePtr& app, const Json& args) -> CommandResult {
            if (calls) ++*calls;
            app->emit("called", name);
            return Json{{"command", name}, {"args", args}};
        };
    };
    return {echo("convert_file"),  echo("cancel_conversion"),   echo("validate_file"),
            echo("validate_epsg"), echo("classify_from_model"), echo("cancel_classification")};
}

// The call number in the first test is an index into this array, which maps each answer back to
// the name that was sent.
const char* const kTaskCommands[] = {"convert_file",  "cancel_conversion",   "validate_file",
                                     "validate_epsg", "classify_from_model", "cancel_classification"};

TEST(DispatchTest, TheSixTaskCommandsReachTheirOwnBodiesWithAppAndArgs) {
    auto app = std::make_shared<RecordingApp>();
    Runtime runtime;
    Answers answers;
    const auto table = echo_table();
    int call = 0;
    for (const char* name : kTaskCommands) {
        const Json args = {{"inputPath", std::string("/in/") + name}, {"extra", 1}};
        EXPECT_TRUE(dispatch_command(app, runtime, name, args, answers.resolver(call++), table));
    }
    // Because every echo body answers with its own name, matching it against kTaskCommands[index]
    // shows that each name reached its own body rather than a neighbour's.
    const auto got = answers.wait_for(6);
    ASSERT_EQ(got.size(), 6u);
    for (const auto& [index, result] : got) {
        const std::string name = kTaskCommands[index];
        ASSERT_TRUE(result) << name;
        EXPECT_EQ((*result)["command"], name);
        EXPECT_EQ((*result)["args"]["inputPath"], "/in/" + name);
    }
    // Each body emits exactly one event, so six events mean that no body was skipped or run twice.
    EXPECT_EQ(app->events.size(), 6u);
}

TEST(DispatchTest, OtherNamesAreNotFound) {
    auto app = std::make_shared<RecordingApp>();
    Runtime runtime;
    std::atomic<int> calls = 0;
    const auto table = echo_table(&calls);
    // The names differ only by case, spacing, spelling or prefix, or are empty; each must miss.
    for (const std::string name : {"Convert_file", "CONVERT_FILE", "Get_file_serve_url", "convert_file ",
                                   " validate_file", "convertFile", "", "open", "cancel"}) {
        Answers answers;
        EXPECT_FALSE(dispatch_command(app, runtime, name, Json::object(), answers.resolver(0), table));
        // A miss is answered inside dispatch_command, so no wait is needed for the answer.
        const auto got = answers.wait_for(1, 0ms);  // answered before the call returns
        ASSERT_EQ(got.size(), 1u) << name;
        ASSERT_FALSE(got[0].second);
        EXPECT_EQ(got[0].second.error(), "Command " + name + " not found");
    }
    // Zero calls shows that no rejected name fell through to any body.
    EXPECT_EQ(calls, 0);
}

TEST(DispatchTest, GetFileServeUrlIsAnsweredAtOnce) {
    auto app = std::make_shared<RecordingApp>();
    auto state = std::make_shared<file_server::FileServerState>();
    state->tokens = std::make_shared<file_server::TokenRegistry>();
    // This port must appear in each URL checked below.
    state->port = 5555;
    app->states().manage(state);
    Runtime runtime;
    struct Case {
        Json args;
        std::string error;  // empty: a URL
    };
    const Case cases[] = {
        {{{"path", "/data/a.las"}}, ""},
        {{{"path", ""}}, ""},
        {{{"path", "/data/a.las"}, {"other", true}}, ""},
        {Json::object(),
         "invalid args `path` for command `get_file_serve_url`: command get_file_serve_url missing required key path"},
        {{{"path", 5}},
         "invalid args `path` for command `get_file_serve_url`: invalid type: integer `5`, expected a string"},
        {{{"path", nullptr}},
         "invalid args `path` for command `get_file_serve_url`: invalid type: null, expected a string"},
        {{{"Path", "/data/a.las"}},
         "invalid args `path` for command `get_file_serve_url`: command get_file_serve_url missing required key path"},
    };
    for (const auto& c : cases) {
        Answers answers;
        EXPECT_TRUE(dispatch_command(app, runtime, "get_file_serve_url", c.args, answers.resolver(0)));
        const auto got = answers.wait_for(1, 0ms);
        ASSERT_EQ(got.size(), 1u) << c.args.dump();
        const auto& r = got[0].second;
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            // A URL is the loopback address, the port of the managed state, and a token of 24
            // lowercase letters.
            EXPECT_TRUE(std::regex_match(r->get<std::string>(), std::regex("http://127\\.0\\.0\\.1:5555/[a-z]{24}")));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // There are three successful cases but the test expects two tokens, so the two requests for
    // "/data/a.las" share one entry; the failed cases add none.
    EXPECT_EQ(state->tokens->size(), 2u);  // "/data/a.las" and ""
}

TEST(DispatchTest, GetFileServeUrlWithoutARunningServerIsAnError) {
    auto app = std::make_shared<RecordingApp>();
    Runtime runtime;
    Answers answers;
    // This app manages no FileServerState, so the command has no server to point to and must
    // answer with an error, again before returning.
    dispatch_command(app, runtime, "get_file_serve_url", {{"path", "/a"}}, answers.resolver(0));
    const auto got = answers.wait_for(1, 0ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].second);
}

// Long runs hold their task's thread until they end; cancels, validations and
// file URLs must still get through meanwhile.
TEST(DispatchTest, LongRunsDoNotHoldUpOtherCommands) {
    auto app = std::make_shared<RecordingApp>();
    auto state = std::make_shared<file_server::FileServerState>();
    state->tokens = std::make_shared<file_server::TokenRegistry>();
    app->states().manage(state);
    Runtime runtime;

    std::promise<void> cancelled;
    std::shared_future<void> cancel_seen = cancelled.get_future().share();
    // Counts the long runs that have started; four conversions and four classifications make
    // eight.
    std::atomic<int> running = 0;
    CommandTable table = echo_table();
    auto long_run = [&](const AppHandlePtr&, const Json&) -> CommandResult {
        ++running;
        // Each long run blocks until the cancel body sets the shared promise, or gives up after
        // 10s with an error that fails the test.
        if (cancel_seen.wait_for(10s) != std::future_status::ready) return unexpected(std::string("never cancelled"));
        return Json("done");
    };
    table.convert_file = long_run;
    table.classify_from_model = long_run;
    table.cancel_conversion = [&](const AppHandlePtr&, const Json&) -> CommandResult {
        // Every long run is under way before the cancel lands.
        while (running < 8) std::this_thread::sleep_for(1ms);
        cancelled.set_value();
        return Json(nullptr);
    };

    Answers answers;
    for (int i = 0; i < 4; ++i) {
        dispatch_command(app, runtime, "convert_file", Json::object(), answers.resolver(i), table);
        dispatch_command(app, runtime, "classify_from_model", Json::object(), answers.resolver(10 + i), table);
    }
    Answers at_once;
    dispatch_command(app, runtime, "get_file_serve_url", {{"path", "/x"}}, at_once.resolver(0), table);
    // The file URL must be answered synchronously even while eight long runs hold threads.
    EXPECT_EQ(at_once.size(), 1u);
    dispatch_command(app, runtime, "validate_file", {{"path", "/x"}}, answers.resolver(20), table);
    dispatch_command(app, runtime, "cancel_conversion", Json::object(), answers.resolver(30), table);

    // Ten answers: the eight long runs, validate_file and cancel_conversion; the file URL is
    // counted separately in at_once.
    const auto got = answers.wait_for(10);
    ASSERT_EQ(got.size(), 10u);
    for (const auto& [call, result] : got) EXPECT_TRUE(result) << call << ": " << result.error();
}

TEST(DispatchTest, ACommandThatThrowsStillAnswersOnce) {
    auto app = std::make_shared<RecordingApp>();
    Runtime runtime;
    CommandTable table = echo_table();
    table.validate_epsg = [](const AppHandlePtr&, const Json&) -> CommandResult { throw std::runtime_error("boom"); };
    Answers answers;
    dispatch_command(app, runtime, "validate_epsg", {{"code", 4326}}, answers.resolver(0), table);
    dispatch_command(app, runtime, "validate_file", {{"path", "/a"}}, answers.resolver(1), table);
    auto got = answers.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_FALSE(got[0].second);
    // The body's exception becomes an error answer whose message is prefixed with the command's
    // name.
    EXPECT_EQ(got[0].second.error(), "Command validate_epsg failed: boom");
    EXPECT_TRUE(got[1].second);
    // The pause gives a late second answer for the throwing command time to arrive, where the size
    // check would catch it.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(answers.size(), 2u);
}

TEST(RuntimeTest, GrowsUpToItsLimitAndRunsEverythingBeforeItEnds) {
    std::atomic<int> done = 0;
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    {
        // The runtime is capped at three threads, so three of the six tasks blocked on `go` must
        // wait in its queue.
        Runtime runtime(3);
        for (int i = 0; i < 6; ++i)
            runtime.spawn([&] {
                go.wait();
                ++done;
            });
        EXPECT_EQ(runtime.thread_count(), 3u);
        release.set_value();
    }  // the runtime's end waits for the queued tasks too
    // All six tasks ran, including the three that were queued when the runtime began to end.
    EXPECT_EQ(done, 6);

    // Idle threads are reused rather than multiplied.
    Runtime runtime;
    // Each task is awaited and followed by a pause before the next is spawned, so each one should
    // find an idle thread; twenty such spawns must leave at most three threads.
    for (int i = 0; i < 20; ++i) {
        std::promise<void> ran;
        runtime.spawn([&] { ran.set_value(); });
        ran.get_future().wait();
        std::this_thread::sleep_for(5ms);  // time to turn idle again
    }
    EXPECT_LE(runtime.thread_count(), 3u);
}

}  // namespace
}  // namespace tevo::app
