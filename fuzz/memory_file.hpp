// The readers open paths: each input goes into one memory file per process,
// rewritten for every input and opened through /proc/self/fd.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tevo::fuzz {

// The input's bytes as a file; returns its path.
inline std::string input_as_file(const uint8_t* data, size_t size) {
    static const int fd = [] {
        const int f = memfd_create("tevo_fuzz_input", 0);
        if (f < 0) std::abort();
        return f;
    }();
    if (ftruncate(fd, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace tevo::fuzz
