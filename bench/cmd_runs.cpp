// tevo-bench runs INPUT DIR [RUNS]: RUNS conversions (64 unless given) of
// INPUT at once, each under an input path of its own (a hard link to INPUT in
// DIR), started through the dispatcher as the window starts them. Once every
// run has been started and one is converting, it times the answer of
// validate_epsg, then the answers of cancel_conversion for every run, and
// waits for every run to end. Prints one JSON line: the answer times, how
// many runs still wrote their output although their cancel had been asked
// for, and the process's peak resident memory.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "registry.hpp"
#include "tevo/app/app_handle.hpp"
#include "tevo/app/runtime.hpp"
#include "tevo/dispatch/dispatch.hpp"

namespace tevo::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counts what the runs say; nothing is printed.
class CountingApp final : public app::AppHandle {
public:
    void emit(const std::string&, const app::Json& payload) override {
        std::lock_guard lock(mutex_);
        const auto& status = payload["status"];
        if (status == "reading") ++reading_;
        if (status == "converting") ++converting_;
        changed_.notify_all();
    }
    // Waits until every run has sent its first event and one is converting.
    void wait_started(size_t runs) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return reading_ >= runs && converting_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t reading_ = 0, converting_ = 0;
};

class Answers {
public:
    app::Resolver resolver(const std::string& name) {
        return [this, name](app::CommandResult r) {
            std::lock_guard lock(mutex_);
            answers_.emplace(name, std::make_pair(Clock::now(), bool(r)));
            changed_.notify_all();
        };
    }
    // When `name` was answered, and whether with a value.
    std::pair<Clock::time_point, bool> wait(const std::string& name) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return answers_.count(name) != 0; });
        return answers_.at(name);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::pair<Clock::time_point, bool>> answers_;
};

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

int run_runs(const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3) {
        std::fprintf(stderr, "usage: tevo-bench runs INPUT DIR [RUNS]\n");
        return 2;
    }
    const std::string input = args[0], dir = args[1];
    const size_t runs = args.size() == 3 ? std::stoul(args[2]) : 64;
    std::vector<std::string> inputs, outputs;
    for (size_t i = 0; i < runs; ++i) {
        const std::string in = dir + "/runs-in-" + std::to_string(i) + fs::path(input).extension().string();
        const std::string out = dir + "/runs-out-" + std::to_string(i) + ".copc.laz";
        std::error_code ec;
        fs::remove(in, ec);
        fs::remove(out, ec);
        fs::create_hard_link(input, in, ec);
        if (ec) fs::copy_file(input, in, ec);
        if (ec) {
            std::fprintf(stderr, "runs: cannot make %s: %s\n", in.c_str(), ec.message().c_str());
            return 1;
        }
        inputs.push_back(in);
        outputs.push_back(out);
    }

    auto handle = std::make_shared<CountingApp>();
    Answers answers;
    double validate_s = 0, cancel_first_s = 0, cancel_all_s = 0, all_ended_s = 0;
    size_t written = 0;
    {
        app::Runtime runtime;
        const auto start = Clock::now();
        for (size_t i = 0; i < runs; ++i)
            app::dispatch_command(handle, runtime, "convert_file",
                                  app::Json{{"inputPath", inputs[i]}, {"outputPath", outputs[i]}},
                                  answers.resolver("convert " + std::to_string(i)));
        handle->wait_started(runs);

        const auto asked = Clock::now();
        app::dispatch_command(handle, runtime, "validate_epsg", app::Json{{"code", 4326}}, answers.resolver("validate"));
        validate_s = seconds(asked, answers.wait("validate").first);

        const auto cancelling = Clock::now();
        for (size_t i = 0; i < runs; ++i)
            app::dispatch_command(handle, runtime, "cancel_conversion", app::Json{{"inputPath", inputs[i]}},
                                  answers.resolver("cancel " + std::to_string(i)));
        Clock::time_point first = Clock::time_point::max(), last = cancelling;
        for (size_t i = 0; i < runs; ++i) {
            const auto at = answers.wait("cancel " + std::to_string(i)).first;
            first = std::min(first, at);
            last = std::max(last, at);
        }
        cancel_first_s = seconds(cancelling, first);
        cancel_all_s = seconds(cancelling, last);
        for (size_t i = 0; i < runs; ++i) {
            const auto [at, ok] = answers.wait("convert " + std::to_string(i));
            all_ended_s = std::max(all_ended_s, seconds(start, at));
            if (ok) ++written;
        }
    }
    for (size_t i = 0; i < runs; ++i) {
        std::error_code ec;
        fs::remove(inputs[i], ec);
        fs::remove(outputs[i], ec);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "{\"what\":\"runs\",\"runs\":%zu,\"validateSeconds\":%.3f,\"cancelFirstSeconds\":%.3f,"
        "\"cancelAllSeconds\":%.3f,\"allEndedSeconds\":%.3f,\"writtenAfterCancel\":%zu,\"peakRssMiB\":%.1f}\n",
        runs, validate_s, cancel_first_s, cancel_all_s, all_ended_s, written,
        static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}

const BenchCommand kRuns("runs", "INPUT DIR [RUNS]", run_runs);

}  // namespace
}  // namespace tevo::bench
