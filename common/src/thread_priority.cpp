#include "tevo/common/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tevo {

void run_behind_other_threads() noexcept {
    // On Linux a thread's nice value is its own, set through its thread id.
    // The lowest priority there is, yet never none: a busy machine still
    // gives these threads their share of time.
    constexpr int kBehind = 19;
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0) return;
    if (now < kBehind) (void)::setpriority(PRIO_PROCESS, tid, kBehind);
}

}  // namespace tevo
