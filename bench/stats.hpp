// Figures shared by the bench commands: medians of repeated runs, and the
// calling thread's CPU time, which on a shared machine leaves out the time
// spent waiting for a core that the wall clock counts.
#pragma once

#include <algorithm>
#include <ctime>
#include <vector>

namespace tevo::bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace tevo::bench
