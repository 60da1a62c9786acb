// Text helpers written once: UTF-8 validity and repair, ASCII case, and the
// quoting of texts inside diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tevo::utf8 {

// Valid as the strict decoders of the page's language define it (no
// overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(const uint8_t* p, size_t n);
inline bool is_valid(std::string_view s) { return is_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The bytes with every invalid sequence replaced by U+FFFD.
std::string lossy(const uint8_t* p, size_t n);
// The text of a fixed-size field up to its first NUL byte, made valid as
// lossy() does.
std::string fixed_field_lossy(const uint8_t* p, size_t field);

}  // namespace tevo::utf8

namespace tevo::text {

// A-Z lowered, every other byte kept. Record user ids and file extensions
// are compared this way: the names looked for are ASCII, and no other
// character lower-cases to one of their letters.
std::string ascii_lower(std::string_view s);
// `s` equals `lower` (all lower case) once ASCII-lowered.
bool equals_ascii_lower(std::string_view s, std::string_view lower);

// `s` in double quotes, with quotes, backslashes and control characters
// escaped (\n, \0, \u{1}, ...), so that a text inside a diagnostic or an
// argument-decoding text stays on one line.
std::string quoted(std::string_view s);

}  // namespace tevo::text
