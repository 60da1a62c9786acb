// The placement grid of the writer and the WKT correction of creation: the
// parts of the writer that need no file.
#include <cmath>
#include <string_view>

#include "tevo/common/utf8.hpp"
#include "tevo/copc/writer.hpp"

namespace tevo::copc {

// ---------------------------------------------------------------------------
// patch_vertical_datum_type

namespace {

// Decodes one UTF-8 character of valid text at s[i]; returns its code point and
// advances i.
char32_t next_code_point(std::string_view s, size_t& i) {
    // The lead byte gives the number of continuation bytes, and the mask keeps its payload. For
    // "é" (C3 A9): n is 1, the mask is 0x1F, cp starts at 0x03 and becomes (0x03 << 6) | 0x29 =
    // 0xE9.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int n = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
    char32_t cp = b0 & (0x3F >> n);
    ++i;
    // Stops at the end of s when a character is cut short.
    for (int k = 0; k < n && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::vector<uint8_t> patch_vertical_datum_type(const std::vector<uint8_t>& data) {
    if (!utf8::is_valid(data.data(), data.size())) return data;
    size_t len = data.size();
    while (len > 0 && data[len - 1] == 0) --len;
    const std::string_view text(reinterpret_cast<const char*>(data.data()), len);
    const size_t datum = text.find("VERT_DATUM[");
    if (datum == std::string_view::npos) return data;
    // The type goes in after the first `",` past "VERT_DATUM[" (11 characters). For example,
    // VERT_DATUM["NAVD88",AUTHORITY[...] becomes VERT_DATUM["NAVD88",2005,AUTHORITY[...].
    const size_t quote = text.find("\",", datum + 11);
    if (quote == std::string_view::npos) return data;
    const size_t insert_at = quote + 2;
    size_t i = insert_at;
    while (i < text.size()) {
        size_t j = i;
        const char32_t c = next_code_point(text, j);
        if (!is_unicode_space(c)) break;
        i = j;
    }
    // A digit after the spaces means a type is already there.
    if (i < text.size() && text[i] >= '0' && text[i] <= '9') return data;
    std::vector<uint8_t> out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(insert_at));
    static constexpr std::string_view kType = "2005,";
    out.insert(out.end(), kType.begin(), kType.end());
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(insert_at),
               data.begin() + static_cast<std::ptrdiff_t>(len));
    return out;
}

// ---------------------------------------------------------------------------
// Grid arithmetic

uint64_t grid_max_depth(int32_t num_points, int32_t max_node_size) {
    // The depth is ceil((log2(3n / max + 1) − 2) / 2). For n = 1,000,000 and max = 100,000:
    // log2(31) ≈ 4.954, minus 2 is 2.954, halved is 1.477, so the depth is 2. The 64-bit product
    // keeps 3n from overflowing.
    const int64_t three_n = int64_t{3} * num_points;
    const double d =
        std::ceil((std::log2(static_cast<double>(three_n) / static_cast<double>(max_node_size) + 1.0) - 2.0) * 0.5);
    // Also 0 for NaN, as a negative count gives.
    if (!(d > 0)) return 0;
    return static_cast<uint64_t>(d);
}

uint64_t grid_cells(uint32_t level) {
    if (level == 0) return 147;
    // 221 << level, with level capped at 40; level 1 gives 442.
    return uint64_t{221} << (level > 40 ? 40 : level);
}

uint64_t grid_cell_key(uint32_t level, const CopcInfo& info, double x, double y, double z) {
    const double n = static_cast<double>(grid_cells(level));
    const double width = 2.0 * info.halfsize;
    auto cell = [&](double p, double center) -> uint64_t {
        const double origin = center - info.halfsize;
        // With halfsize 50, center 0 and level 0 (147 cells, width 100): x = 0 gives floor(50 ·
        // 147 / 100) = 73, and x = 50 gives 147, clamped to 146.
        double c = std::floor((p - origin) * n / width);
        if (!(c >= 0)) c = 0;  // also NaN
        if (c > n - 1) c = n - 1;
        return static_cast<uint64_t>(c) & 0xFFFFF;
    };
    // The low 4 bits of the level fill bits 60–63, and x, y and z take 20 bits each below them.
    return (uint64_t{level & 0xF} << 60) | (cell(x, info.center_x) << 40) | (cell(y, info.center_y) << 20) |
           cell(z, info.center_z);
}

}  // namespace tevo::copc
