// The loopback file protocol: reading a request head, byte ranges and the
// five answers, byte for byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tevo/common/expected.hpp"

namespace tevo::file_server {

// Sent in every answer so that the page, loaded from its own origin, may read
// the answers and their range headers.
inline constexpr std::string_view CORS_HEADERS =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Range\r\n"
    "Access-Control-Expose-Headers: Content-Range, Content-Length, Accept-Ranges\r\n"
    "Connection: close\r\n";
static_assert(CORS_HEADERS.size() == 215);

struct RequestHead {
    std::string method;                // first piece of the request line
    std::string key;                   // second piece, leading '/' removed
    std::optional<std::string> range;  // value of the last Range line, trimmed
};

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
    std::uint64_t length = 0;
};

// Bounds on what a client may send before it is answered.
struct HeadLimits {
    std::chrono::milliseconds timeout{30'000};  // for the whole head
    size_t max_line_bytes = 8192;               // LF included
    size_t max_header_lines = 100;
};

// Reads lines from a connection through an 8 KiB buffer, failing once the
// deadline has passed.
class HeadReader {
public:
    HeadReader(int fd, const HeadLimits& limits);
    // One line up to and including its LF, or what is left before the end of
    // input (empty at the end). Fails on a read error, the time limit, a
    // line longer than the limit, or bytes that are not UTF-8.
    Expected<std::string, std::string> read_line();

private:
    int fd_;
    size_t max_line_;
    std::chrono::steady_clock::time_point deadline_;
    char buf_[8192];
    size_t head_ = 0, tail_ = 0;
    bool eof_ = false;
};

// The request line and the header lines up to the first blank one (or the
// end of input). No body is read.
Expected<RequestHead, std::string> read_request_head(HeadReader& reader, const HeadLimits& limits);

// `spec` is the Range value after "bytes=", trimmed; nullopt when the range
// cannot be satisfied. "N-M", "N-" and a suffix "-N" (the last N bytes).
std::optional<ByteRange> parse_byte_range(std::string_view spec, std::uint64_t size);

// Unicode white space trimmed from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view s);

// The heads of the five answers.
std::string answer_204();
std::string answer_404();
std::string answer_200(std::uint64_t size);
std::string answer_206(const ByteRange& range, std::uint64_t size);
std::string answer_416(std::uint64_t size);

}  // namespace tevo::file_server
