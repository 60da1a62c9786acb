/*
 * Reads an HTTP request head from a socket and builds the heads of the answers. HeadReader keeps
 * one read buffer and hands out lines, each bounded by the line limit, all under one deadline
 * fixed at construction. read_request_head takes the method and key from the first line and the
 * last Range value from the header lines up to a blank one. parse_byte_range clamps a range spec
 * to the file size, and each answer_* function prefixes CORS_HEADERS through head. White space
 * here means Unicode white space decoded from UTF-8, not just ASCII.
 */
#include "tevo/file_server/http.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "tevo/common/io.hpp"
#include "tevo/common/text.hpp"

namespace tevo::file_server {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at s[i] of valid UTF-8, and its byte length.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, and the length is clamped to the bytes left so a cut-off
    // sequence never reads past the end. For example, bytes C3 A9 give n 2, c 0x03, then
    // (0x03<<6)|0x29 = 0xE9.
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    n = std::min(n, s.size() - i);
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, n};
}

// The start of the code point that ends just before s[end].
size_t previous_start(std::string_view s, size_t end) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, and requires end > 0.
    size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> pieces;
    // `start` is npos while the scan is between pieces.
    size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        auto [c, n] = decode_at(s, i);
        if (is_white_space(c)) {
            if (start != std::string_view::npos) pieces.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
    if (start != std::string_view::npos) pieces.push_back(s.substr(start));
    return pieces;
}

bool starts_with_range_name(std::string_view line) {
    constexpr std::string_view kName = "range:";
    if (line.size() < kName.size()) return false;
    for (size_t i = 0; i < kName.size(); ++i) {
        char c = line[i];
        // Only ASCII letters are folded, which is enough for "Range:", "RANGE:" and the like to
        // match.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kName[i]) return false;
    }
    return true;
}

// Digits only, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // v*10+d fits only if v <= (UINT64_MAX-d)/10, so "18446744073709551616" is rejected rather
        // than wrapped.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string head(std::string_view status, std::string_view more = {}) {
    std::string out;
    // The 4 covers the two CRLFs.
    out.reserve(status.size() + CORS_HEADERS.size() + more.size() + 4);
    // Every header in `more` ends with its own CRLF, and the final CRLF is the blank line that
    // ends the head.
    out.append(status).append("\r\n").append(CORS_HEADERS).append(more).append("\r\n");
    return out;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        auto [c, n] = decode_at(s, begin);
        if (!is_white_space(c)) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        const size_t p = previous_start(s, end);
        if (!is_white_space(decode_at(s, p).first)) break;
        end = p;
    }
    return s.substr(begin, end - begin);
}

HeadReader::HeadReader(int fd, const HeadLimits& limits)
    : fd_(fd), max_line_(limits.max_line_bytes), deadline_(std::chrono::steady_clock::now() + limits.timeout) {}

Expected<std::string, std::string> HeadReader::read_line() {
    std::string line;
    for (;;) {
        const char* begin = buf_ + head_;
        // Only the unconsumed bytes head_..tail_ are searched.
        const char* lf = static_cast<const char*>(std::memchr(begin, '\n', tail_ - head_));
        // Takes through the LF, or everything left when the buffer has none.
        const size_t take = lf ? static_cast<size_t>(lf - begin) + 1 : tail_ - head_;
        line.append(begin, take);
        head_ += take;
        // The check runs on the whole accumulated line, LF included, after each append.
        if (line.size() > max_line_)
            return unexpected(fmt::format("request head line longer than {} bytes", max_line_));
        // At end of input the partial line, possibly empty, is returned as is.
        if (lf || eof_) break;

        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return unexpected(std::string("timed out waiting for the request head"));
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return unexpected(io::os_error_text(errno));
        }
        if (ready == 0) continue;  // the deadline check above ends the wait
        const ssize_t got = ::read(fd_, buf_, sizeof buf_);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return unexpected(io::os_error_text(errno));
        }
        // The buffer is fully consumed at this point, so the read refills it from the start.
        head_ = 0;
        tail_ = static_cast<size_t>(got);
        eof_ = got == 0;
    }
    // The line is returned with its CR LF still attached.
    if (!utf8::is_valid(line)) return unexpected(std::string("stream did not contain valid UTF-8"));
    return line;
}

Expected<RequestHead, std::string> read_request_head(HeadReader& reader, const HeadLimits& limits) {
    auto first = reader.read_line();
    if (!first) return unexpected(std::move(first).error());
    RequestHead req;
    const auto pieces = split_white_space(*first);
    if (!pieces.empty()) req.method = std::string(pieces[0]);
    if (pieces.size() > 1) {
        std::string_view target = pieces[1];
        while (!target.empty() && target.front() == '/') target.remove_prefix(1);
        req.key = std::string(target);
    }
    size_t header_lines = 0;
    for (;;) {
        auto line = reader.read_line();
        if (!line) return unexpected(std::move(line).error());
        // Trimming makes "\r\n" count as blank, and end of input yields an empty line, so both end
        // the head.
        if (trim_white_space(*line).empty()) break;  // blank line or end of input
        if (++header_lines > limits.max_header_lines)
            return unexpected(fmt::format("more than {} header lines", limits.max_header_lines));
        // The 6 skips "range:". A later Range line replaces an earlier one.
        if (starts_with_range_name(*line)) req.range = std::string(trim_white_space(std::string_view(*line).substr(6)));
    }
    return req;
}

std::optional<ByteRange> parse_byte_range(std::string_view spec, std::uint64_t size) {
    // With size 1000, "-200" gives bytes 800..999, "500-" gives 500..999, and "500-2000" gives
    // 500..999 because the end is clamped.
    const size_t dash = spec.find('-');
    const std::string_view first = spec.substr(0, dash);
    const std::optional<std::string_view> second =
        dash == std::string_view::npos ? std::nullopt : std::optional(spec.substr(dash + 1));
    const auto second_number = second ? parse_u64(*second) : std::nullopt;

    ByteRange r;
    if (first.empty() && second_number) {
        // A suffix range: the last N bytes of the file.
        if (*second_number == 0 || size == 0) return std::nullopt;
        const std::uint64_t n = std::min(*second_number, size);
        r.start = size - n;
        r.end = size - 1;
    } else {
        // For an empty file, start 0 >= size 0, so every range is refused and the caller answers
        // 416.
        const std::uint64_t last = size == 0 ? 0 : size - 1;
        r.start = parse_u64(first).value_or(0);
        r.end = second_number ? std::min(*second_number, last) : last;
        if (r.start >= size || r.end < r.start) return std::nullopt;
    }
    // Both ends are inclusive, so 800..999 has length 200.
    r.length = r.end - r.start + 1;
    return r;
}

std::string answer_204() { return head("HTTP/1.1 204 No Content"); }

std::string answer_404() { return head("HTTP/1.1 404 Not Found"); }

std::string answer_200(std::uint64_t size) {
    return head(
        "HTTP/1.1 200 OK",
        fmt::format("Content-Type: application/octet-stream\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n", size));
}

std::string answer_206(const ByteRange& range, std::uint64_t size) {
    return head("HTTP/1.1 206 Partial Content",
                fmt::format("Content-Type: application/octet-stream\r\nContent-Length: {}\r\n"
                            "Content-Range: bytes {}-{}/{}\r\nAccept-Ranges: bytes\r\n",
                            range.length, range.start, range.end, size));
}

std::string answer_416(std::uint64_t size) {
    return head("HTTP/1.1 416 Range Not Satisfiable", fmt::format("Content-Range: bytes */{}\r\n", size));
}

}  // namespace tevo::file_server
