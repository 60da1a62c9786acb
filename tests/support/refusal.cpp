/*
 * Replaces global operator new and delete so tests can force std::bad_alloc. Refusal::above and
 * Refusal::at set shared atomics that every allocation consults: a size limit and a countdown.
 * lift, also run by the destructor, resets both. Successful allocations and non-null releases
 * update two counters read by allocations_made and blocks_held. Allocations whose caller lies in
 * libproj are still counted, but the countdown does not refuse them.
 */
#include "support/refusal.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <new>

namespace tevo::testing {
namespace {

// The largest size_t means no size is refused.
std::atomic<size_t> g_refuse_above{std::numeric_limits<size_t>::max()};
// Negative means off; only a non-negative value is decremented.
std::atomic<int64_t> g_refuse_countdown{-1};  // the allocation at which it reaches 0 fails
std::atomic<int64_t> g_made{0};
std::atomic<int64_t> g_held{0};

// PROJ leaks the objects it had made when an allocation inside it fails;
// what these tests refuse is for our own code to survive, so an allocation
// PROJ asks for counts but is not refused by the countdown.
bool asked_by_proj(const void* caller) {
    // dladdr maps the return address to the shared object containing it; a name holding "libproj"
    // marks PROJ's own request.
    Dl_info info{};
    return caller != nullptr && ::dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "libproj") != nullptr;
}

void* allocate(size_t n, const void* caller) {
    // The size check comes first, so a block refused for its size does not use up the countdown.
    if (n > g_refuse_above.load(std::memory_order_relaxed)) throw std::bad_alloc();
    // at(2) refuses the third allocation, the one whose fetch_sub sees 0. When that allocation is
    // PROJ's, the countdown still passes 0, and no later allocation is refused.
    if (g_refuse_countdown.load(std::memory_order_relaxed) >= 0 && g_refuse_countdown.fetch_sub(1) == 0 &&
        !asked_by_proj(caller))
        throw std::bad_alloc();
    // malloc(0) may return null; asking for 1 byte keeps null meaning a real failure.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    // Counted only after the block exists, so refused requests leave both counters alone.
    g_made.fetch_add(1, std::memory_order_relaxed);
    g_held.fetch_add(1, std::memory_order_relaxed);
    return p;
}

// Serves the nothrow forms: any refusal becomes nullptr.
void* allocate_nothrow(size_t n, const void* caller) noexcept {
    try {
        return allocate(n, caller);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void release(void* p) noexcept {
    // Deleting null changes no count.
    if (p == nullptr) return;
    g_held.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

// The returned Refusal's destructor lifts both limits, not only this one.
Refusal Refusal::above(size_t bytes) {
    g_refuse_above = bytes;
    return {};
}

Refusal Refusal::at(int64_t nth) {
    g_refuse_countdown = nth;
    return {};
}

// Resets both limits whichever one was set.
void Refusal::lift() const {
    g_refuse_above = std::numeric_limits<size_t>::max();
    g_refuse_countdown = -1;
}

int64_t allocations_made() { return g_made.load(); }
int64_t blocks_held() { return g_held.load(); }

}  // namespace tevo::testing

// __builtin_return_address(0) is the code that called operator new, which asked_by_proj looks up.
void* operator new(size_t n) { return tevo::testing::allocate(n, __builtin_return_address(0)); }
void* operator new[](size_t n) { return tevo::testing::allocate(n, __builtin_return_address(0)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return tevo::testing::allocate_nothrow(n, __builtin_return_address(0));
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return tevo::testing::allocate_nothrow(n, __builtin_return_address(0));
}
void operator delete(void* p) noexcept { tevo::testing::release(p); }
void operator delete[](void* p) noexcept { tevo::testing::release(p); }
// The sized forms ignore the size and release like the plain ones.
void operator delete(void* p, size_t) noexcept { tevo::testing::release(p); }
void operator delete[](void* p, size_t) noexcept { tevo::testing::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { tevo::testing::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { tevo::testing::release(p); }
