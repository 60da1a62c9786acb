// Running convert_file in tests: the answer and every event of the run.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/recording_app.hpp"
#include "tevo/convert/commands.hpp"

namespace tevo::testing {

struct ConvertRun {
    app::CommandResult result;
    std::vector<app::Json> events;  // "conversion-progress" payloads
    std::string answer_text() const { return result ? result->get<std::string>() : "ERR " + result.error(); }
    const app::Json& last() const { return events.back(); }
};

// Calls `hook` with each payload as it is sent (on the sending thread).
class HookedApp final : public app::AppHandle {
public:
    std::function<void(const app::Json&)> hook;
    void emit(const std::string& event, const app::Json& payload) override {
        {
            std::lock_guard lock(mutex_);
            if (event == "conversion-progress") events_.push_back(payload);
        }
        if (hook) hook(payload);
    }
    std::vector<app::Json> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<app::Json> events_;
};

inline ConvertRun convert(const app::Json& args, std::function<void(const app::Json&)> hook = nullptr) {
    auto handle = std::make_shared<HookedApp>();
    handle->hook = std::move(hook);
    ConvertRun run{convert::convert_file_command(handle, args), {}};
    run.events = handle->events();
    return run;
}

// Files of a directory whose names end with `suffix`.
inline std::vector<std::string> files_ending(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(name);
    }
    return out;
}

}  // namespace tevo::testing
