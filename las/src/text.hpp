// Text helpers of the LAS library: fixed-width fields that may hold bytes that
// are not valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tevo::las::detail {

// The text of a fixed-size field up to its first NUL byte, every invalid UTF-8
// sequence replaced by U+FFFD.
std::string fixed_text_lossy(const uint8_t* p, size_t field);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(const uint8_t* p, size_t n);

}  // namespace tevo::las::detail
