// Writes one answer to a non-blocking connection in pieces of 64 KiB, each of
// which the client must take within the write timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "tevo/common/expected.hpp"

namespace tevo::file_server {

class AnswerSender {
public:
    // No time limit when `timeout` is zero.
    AnswerSender(int sock, std::chrono::milliseconds timeout);

    // `more`: further bytes follow at once, so the kernel may hold this
    // piece back to fill a packet.
    Status send(std::string_view data, bool more);

    // Sends `count` bytes of `file` from `offset`, straight from the page
    // cache. A file that turns out shorter ends the body early without a
    // fault.
    Status send_file(int file, std::uint64_t offset, std::uint64_t count);

private:
    Status copy(int file, std::uint64_t offset, std::uint64_t count);
    void restart();
    void taken(std::uint64_t n);
    Status wait_writable();

    int sock_;
    std::chrono::milliseconds timeout_;
    std::chrono::steady_clock::time_point deadline_;
    std::uint64_t piece_taken_ = 0;
};

}  // namespace tevo::file_server
