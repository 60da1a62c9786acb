/*
 * Turns byte strings into valid UTF-8 text. valid_sequence measures one well-formed sequence and
 * rejects overlong forms, surrogates and code points past U+10FFFF. utf8_lossy copies each valid
 * sequence and puts U+FFFD in place of every byte that starts none. fixed_text_lossy first cuts a
 * fixed-size field at its first NUL.
 */
#include "text.hpp"

namespace tevo::las::detail {

namespace {

// Length of the valid UTF-8 sequence at p (at most `left` bytes), 0 when invalid.
size_t valid_sequence(const uint8_t* p, size_t left) {
    const uint8_t b = p[0];
    if (b < 0x80) return 1;
    size_t len;
    uint32_t lo = 0x80, hi = 0xBF;
    // Continuation bytes 80-BF, and the lead bytes C0, C1 and F5-FF, fall to the invalid branch.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (left < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return len;
}

}  // namespace

std::string utf8_lossy(const uint8_t* p, size_t n) {
    std::string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        const size_t len = valid_sequence(p + i, n - i);
        // Only the first byte is skipped, so the truncated input E2 82 yields two U+FFFD, one for
        // each byte.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(reinterpret_cast<const char*>(p + i), len);
            i += len;
        }
    }
    return out;
}

std::string fixed_text_lossy(const uint8_t* p, size_t field) {
    size_t n = 0;
    while (n < field && p[n] != 0) ++n;
    return utf8_lossy(p, n);
}

}  // namespace tevo::las::detail
