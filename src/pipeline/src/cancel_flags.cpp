/*
 * Tracks cancel flags per key under one mutex and marks the map broken when a guarded scope is
 * left by an exception. Every change goes through a Locked guard, and the guard also keeps
 * set_flags_ equal to the number of true entries. is_set reads that counter without the lock to
 * answer quickly when nothing is cancelled.
 */
#include "tevo/pipeline/cancel_flags.hpp"

#include <exception>

namespace tevo::pipeline {

// The count of uncaught exceptions at entry lets the destructor tell a new exception leaving this
// scope from an older one already unwinding.
CancelFlagMap::Locked::Locked(CancelFlagMap& owner)
    : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

CancelFlagMap::Locked::Locked(Locked&& other) noexcept
    : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_at_entry_(other.exceptions_at_entry_) {
    // The moved-from guard drops its owner so that only one guard can mark the map broken.
    other.owner_ = nullptr;
}

CancelFlagMap::Locked::~Locked() {
    if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) owner_->broken_ = true;
}

// The counter changes only when a flag goes from false to true or back. For example, inserting
// true twice counts once, and then inserting false takes it back to zero.
void CancelFlagMap::Locked::insert(const std::string& key, bool flag) {
    auto it = owner_->flags_.find(key);
    if (it != owner_->flags_.end()) {
        if (it->second != flag) {
            if (flag) owner_->set_flags_.fetch_add(1);
            else owner_->set_flags_.fetch_sub(1);
        }
        it->second = flag;
    } else {
        owner_->flags_.emplace(key, flag);
        if (flag) owner_->set_flags_.fetch_add(1);
    }
}

void CancelFlagMap::Locked::remove(const std::string& key) {
    auto it = owner_->flags_.find(key);
    if (it == owner_->flags_.end()) return;
    if (it->second) owner_->set_flags_.fetch_sub(1);
    owner_->flags_.erase(it);
}

bool CancelFlagMap::Locked::get(const std::string& key) const {
    auto it = owner_->flags_.find(key);
    return it != owner_->flags_.end() && it->second;
}

size_t CancelFlagMap::Locked::size() const { return owner_->flags_.size(); }

std::optional<CancelFlagMap::Locked> CancelFlagMap::lock() {
    std::optional<Locked> guard;
    guard.emplace(*this);
    // broken_ is guarded by mutex_, so it is read only after the lock is taken; returning nothing
    // destroys the guard and releases the lock.
    if (broken_) return std::nullopt;
    return guard;
}

bool CancelFlagMap::set(const std::string& key, bool flag) {
    auto guard = lock();
    if (!guard) return false;
    guard->insert(key, flag);
    return true;
}

bool CancelFlagMap::erase(const std::string& key) {
    auto guard = lock();
    if (!guard) return false;
    guard->remove(key);
    return true;
}

bool CancelFlagMap::is_set(const std::string& key) {
    // A zero count means no key can be set. A stale non-zero count only falls through to the
    // locked lookup.
    if (set_flags_.load() == 0) return false;
    auto guard = lock();
    return guard && guard->get(key);
}

bool CancelFlagMap::broken() {
    std::lock_guard lock(mutex_);
    return broken_;
}

CancelFlagMap& conversion_cancel_flags() {
    // A function-local static, so it is built once, in a thread-safe way, on the first call.
    static CancelFlagMap map;
    return map;
}

CancelFlagMap& classification_cancel_flags() {
    static CancelFlagMap map;
    return map;
}

bool is_conversion_cancelled(const std::string& key) { return conversion_cancel_flags().is_set(key); }
bool is_classification_cancelled(const std::string& key) { return classification_cancel_flags().is_set(key); }

}  // namespace tevo::pipeline
