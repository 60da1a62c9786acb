// tevo-bench invoke COMMAND 'JSON-ARGS': runs one command through the
// dispatcher, as the window would, with a handle that prints every event as
// one JSON line, then prints the answer as {"ok": value} or {"err": text}.
#include <cstdio>
#include <future>
#include <mutex>
#include <string>

#include "registry.hpp"
#include "tevo/app/app_handle.hpp"
#include "tevo/app/dispatch.hpp"
#include "tevo/app/runtime.hpp"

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

int run_invoke(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: tevo-bench invoke COMMAND 'JSON-ARGS'\n");
        return 2;
    }
    app::Json call_args;
    try {
        call_args = app::Json::parse(args[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "invoke: JSON-ARGS does not parse: %s\n", e.what());
        return 2;
    }

    auto handle = std::make_shared<PrintingApp>();
    std::promise<app::CommandResult> answer;
    auto answered = answer.get_future();
    {
        app::Runtime runtime;
        app::dispatch_command(handle, runtime, args[0], call_args,
                              [&answer](app::CommandResult r) { answer.set_value(std::move(r)); });
        answered.wait();
    }
    app::CommandResult result = answered.get();
    app::Json line = app::Json::object();
    if (result) {
        line["ok"] = *result;
    } else {
        line["err"] = result.error();
    }
    std::printf("%s\n", line.dump().c_str());
    return 0;
}

const BenchCommand kInvoke("invoke", "COMMAND 'JSON-ARGS'", run_invoke);

}  // namespace
}  // namespace tevo::bench
