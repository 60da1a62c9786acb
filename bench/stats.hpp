// Figures shared by the bench commands: medians of repeated runs, the
// calling thread's CPU time, which on a shared machine leaves out the time
// spent waiting for a core that the wall clock counts, and what the whole
// process used.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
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

// User and system CPU time of every thread of the process so far.
inline double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// Bytes the process has handed to write calls so far (wchar of /proc/self/io),
// 0 where the system does not tell.
inline uint64_t process_written_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

// What the process wrote besides the COPC file at `output`: a COPC writer's
// spill file, which is unlinked as soon as it is made and so cannot be
// measured on disk. A conversion that rewrites its input counts its
// temporary file too. Close writes three things twice, which are left out:
// the header block (375 bytes), the COPC info record (54 + 160) and the
// chunk-table offset (8).
inline uint64_t written_beside(uint64_t written_before, const std::string& output) {
    constexpr uint64_t kRewrittenAtClose = 375 + 54 + 160 + 8;
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(output, ec);
    const uint64_t written = process_written_bytes() - written_before;
    const uint64_t once = (ec ? 0 : static_cast<uint64_t>(size)) + kRewrittenAtClose;
    return written > once ? written - once : 0;
}

}  // namespace tevo::bench
