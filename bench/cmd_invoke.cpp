// tevo-bench invoke COMMAND 'JSON-ARGS' | @FILE | -: runs one command through
// the dispatcher, as the window would, with a handle that prints every event
// as one JSON line, then prints the answer as {"ok": value} or {"err": text}.
// A model too large for the command line comes from a file or standard input.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "registry.hpp"
#include "tevo/app/app_handle.hpp"
#include "tevo/app/args.hpp"
#include "tevo/app/runtime.hpp"
#include "tevo/dispatch/dispatch.hpp"

namespace tevo::bench {
namespace {

class PrintingApp final : public app::AppHandle {
public:
    void emit(const std::string& event, const app::Json& payload) override {
        app::Json line = app::Json::object();
        line["event"] = event;
        line["payload"] = payload;
        std::lock_guard lock(mutex_);
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

// The arguments' text: the argument itself, the contents of FILE for
// "@FILE", or all of standard input for "-".
std::optional<std::string> read_args_text(const std::string& arg) {
    if (arg == "-") {
        std::ostringstream all;
        all << std::cin.rdbuf();
        if (std::cin.bad()) return std::nullopt;
        return all.str();
    }
    if (!arg.starts_with('@')) return arg;
    const std::string path = arg.substr(1);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "invoke: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run_invoke(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: tevo-bench invoke COMMAND 'JSON-ARGS' | @FILE | -\n");
        return 2;
    }
    const auto text = read_args_text(args[1]);
    if (!text) return 2;

    // Arguments that do not parse are the command's answer, as in the window.
    app::CommandResult result = app::parse_args_text(args[0], *text);
    if (result) {
        auto handle = std::make_shared<PrintingApp>();
        std::promise<app::CommandResult> answer;
        auto answered = answer.get_future();
        {
            app::Runtime runtime;
            app::dispatch_command(handle, runtime, args[0], *result,
                                  [&answer](app::CommandResult r) { answer.set_value(std::move(r)); });
            answered.wait();
        }
        result = answered.get();
    }
    app::Json line = app::Json::object();
    if (result) {
        line["ok"] = *result;
    } else {
        line["err"] = result.error();
    }
    std::printf("%s\n", line.dump().c_str());
    return 0;
}

const BenchCommand kInvoke("invoke", "COMMAND 'JSON-ARGS' | @FILE | -", run_invoke);

}  // namespace
}  // namespace tevo::bench
