// An application handle that records every event, for tests of commands.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tevo/app/app_handle.hpp"

namespace tevo::testing {

struct RecordedEvent {
    std::string name;
    app::Json payload;
};

class RecordingApp final : public app::AppHandle {
public:
    void emit(const std::string& event, const app::Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({event, payload});
    }
    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The payloads of the events named `name`, compact.
    std::vector<std::string> dumps(const std::string& name = "conversion-progress") const {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.name == name) out.push_back(e.payload.dump());
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

}  // namespace tevo::testing
