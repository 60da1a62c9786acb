// What a command sees of the application: named events with JSON payloads to
// the page, and the registry of shared state. The window shell implements it;
// tests use a recorder.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "tevo/common/expected.hpp"

namespace tevo::app {

// Answers and payloads keep their keys in insertion order.
using Json = nlohmann::ordered_json;
// A command's answer: one JSON value, or one error text.
using CommandResult = Expected<Json, std::string>;
// Answers one call, exactly once, possibly from another thread.
using Resolver = std::function<void(CommandResult)>;

class StateRegistry {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        states_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Broadcasts `event` with `payload` to every listener of every page.
    virtual void emit(const std::string& event, const Json& payload) = 0;
    StateRegistry& states() { return states_; }

private:
    StateRegistry states_;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// Sends an event and lets go of its payload without allocating. The JSON
// library's destructor of a non-empty object allocates, and an allocation
// that fails inside a destructor ends the process: the members, plain values
// in a progress payload, go first, one by one.
inline void emit_and_drop(AppHandle& app, const std::string& event, Json payload) {
    struct Drop {
        Json& payload;
        ~Drop() {
            if (payload.is_object()) payload.get_ref<Json::object_t&>().clear();
        }
    } drop{payload};
    app.emit(event, payload);
}

}  // namespace tevo::app
