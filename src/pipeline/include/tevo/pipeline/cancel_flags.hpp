// Cooperative cancellation of long runs: a process-wide map from an input path
// (byte for byte as the page sent it) to a flag, one instance for conversions
// and one for classifications.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tevo::pipeline {

class CancelFlagMap {
public:
    // The map while its lock is held. Leaving a scope by an exception while
    // holding it marks the lock broken for the rest of the process, since the
    // map may then be half-updated.
    class Locked {
    public:
        explicit Locked(CancelFlagMap& owner);
        Locked(Locked&& other) noexcept;
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        Locked& operator=(Locked&&) = delete;
        ~Locked();

        // Sets the key's flag, overwriting an existing one.
        void insert(const std::string& key, bool flag);
        // Removes the key's entry; no entry is no error.
        void remove(const std::string& key);
        // The key's flag, false without an entry.
        bool get(const std::string& key) const;
        size_t size() const;

    private:
        CancelFlagMap* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    // The lock, or nothing when it is broken (then nothing may be changed).
    std::optional<Locked> lock();

    // One insert or removal under the lock; false when the lock is broken.
    bool set(const std::string& key, bool flag);
    bool erase(const std::string& key);
    // True only when an entry exists and is set; false when the lock is broken.
    bool is_set(const std::string& key);
    bool broken();

private:
    std::mutex mutex_;
    bool broken_ = false;  // guarded by mutex_
    std::unordered_map<std::string, bool> flags_;
    // Entries whose flag is set. Runs poll once per record; while nothing is
    // cancelled anywhere, the answer needs neither the lock nor a hash.
    std::atomic<size_t> set_flags_{0};
};

// The two process-wide instances, created on first use.
CancelFlagMap& conversion_cancel_flags();
CancelFlagMap& classification_cancel_flags();

bool is_conversion_cancelled(const std::string& key);
bool is_classification_cancelled(const std::string& key);

// The answer of both cancel commands when the lock is broken.
inline constexpr const char* kFailedToSetCancelFlag = "Failed to set cancel flag";

}  // namespace tevo::pipeline
