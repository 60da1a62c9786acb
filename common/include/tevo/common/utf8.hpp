// UTF-8 validity, as the strict decoders of the page's language define it
// (no overlongs, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tevo::utf8 {

bool is_valid(const uint8_t* p, size_t n);
inline bool is_valid(std::string_view s) { return is_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace tevo::utf8
