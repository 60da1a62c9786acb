/*
 * Checks and repairs UTF-8 byte runs, and does small ASCII text jobs. valid_sequence measures one
 * well-formed sequence. is_valid and lossy walk the input with it, and lossy puts a replacement
 * sequence in for each byte that starts no valid sequence. The text helpers fold only ASCII
 * letters and quote strings with escapes.
 */
#include "tevo/common/text.hpp"

#include <fmt/format.h>

namespace tevo::utf8 {

namespace {

// Length of the valid sequence at p (at most `left` bytes), 0 when invalid.
size_t valid_sequence(const uint8_t* p, size_t left) {
    const uint8_t c = p[0];
    if (c < 0x80) return 1;
    size_t len;
    // The second byte's range narrows for some lead bytes: E0 and F0 reject overlong forms, ED
    // rejects surrogates, and F4 rejects values above U+10FFFF. C0, C1 and F5 and up never lead a
    // sequence.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (left < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    return len;
}

}  // namespace

bool is_valid(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n;) {
        const size_t len = valid_sequence(p + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy(const uint8_t* p, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        const size_t len = valid_sequence(p + i, n - i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a truncated sequence E2 82 becomes two replacements,
            // and a valid sequence right after a bad byte is kept.
            ++i;
        } else {
            out.append(reinterpret_cast<const char*>(p + i), len);
            i += len;
        }
    }
    return out;
}

std::string fixed_field_lossy(const uint8_t* p, size_t field) {
    size_t n = 0;
    while (n < field && p[n] != 0) ++n;
    return lossy(p, n);
}

}  // namespace tevo::utf8

namespace tevo::text {

namespace {

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_char(c);
    return out;
}

bool equals_ascii_lower(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    // Only `s` is folded, so `lower` must already be lowercase to match.
    for (size_t i = 0; i < s.size(); ++i)
        if (lower_char(s[i]) != lower[i]) return false;
    return true;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out.push_back(static_cast<char>(c));
        }
    }
    out += "\"";
    return out;
}

}  // namespace tevo::text
