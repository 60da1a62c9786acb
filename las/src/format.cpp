/*
 * Maps LAS point format numbers 0 to 10 to and from the flags held by Format, and computes a
 * record's length before extra bytes. A constant table indexed by format number gives each
 * format's flags. from_u8 and for_number read a row, to_u8 searches for the row that matches, and
 * base_len adds up field sizes from the flags.
 */
#include "tevo/las/format.hpp"

#include <fmt/format.h>

namespace tevo::las {

namespace {

// base_len is the record length in bytes; Format::base_len recomputes the same figures from the
// flags, e.g. format 3 gives 20 + 8 + 6 = 34.
struct Attributes {
    bool gps, color, nir, waveform, extended;
    uint16_t base_len;
};

// Indexed by format number.
constexpr Attributes kFormats[11] = {
    {false, false, false, false, false, 20},  // 0
    {true, false, false, false, false, 28},   // 1
    {false, true, false, false, false, 26},   // 2
    {true, true, false, false, false, 34},    // 3
    {true, false, false, true, false, 57},    // 4
    {true, true, false, true, false, 63},     // 5
    {true, false, false, false, true, 30},    // 6
    {true, true, false, false, true, 36},     // 7
    {true, true, true, false, true, 38},      // 8
    {true, false, false, true, true, 59},     // 9
    {true, true, true, true, true, 67},       // 10
};

std::string describe(const Format& f) {
    return fmt::format(
        "Format {{ has_gps_time: {}, has_color: {}, has_nir: {}, has_waveform: {}, is_extended: {}, "
        "is_compressed: {}, extra_bytes: {} }}",
        f.has_gps_time, f.has_color, f.has_nir, f.has_waveform, f.is_extended, f.is_compressed, f.extra_bytes);
}

}  // namespace

Expected<uint8_t, std::string> Format::to_u8() const {
    // The eleven rows differ in at least one flag, so at most one row matches. Flag sets no format
    // has, such as NIR without extended records, fall through to the error.
    for (uint8_t n = 0; n <= 10; ++n) {
        const Attributes& a = kFormats[n];
        if (a.gps == has_gps_time && a.color == has_color && a.nir == has_nir && a.waveform == has_waveform &&
            a.extended == is_extended)
            return n;
    }
    return unexpected("invalid point format: " + describe(*this));
}

Expected<Format, std::string> Format::from_u8(uint8_t byte) {
    // Bit 7 marks LAZ compression; some writers also set bit 6, so either counts.
    const uint8_t number = byte & 0x3F;
    if (number > 10) return unexpected(fmt::format("invalid point format: point format {}", number));
    Format f = for_number(number);
    f.is_compressed = (byte & 0xC0) != 0;
    return f;
}

Format Format::for_number(uint8_t number) {
    // A number above 10 falls back to format 0's row instead of reading past the table;
    // is_compressed and extra_bytes stay as a default Format has them.
    const Attributes& a = kFormats[number <= 10 ? number : 0];
    Format f;
    f.has_gps_time = a.gps;
    f.has_color = a.color;
    f.has_nir = a.nir;
    f.has_waveform = a.waveform;
    f.is_extended = a.extended;
    return f;
}

uint16_t Format::base_len() const {
    uint16_t len = is_extended ? 30 : 20;
    // The 30-byte extended base already includes the GPS time.
    if (has_gps_time && !is_extended) len += 8;
    if (has_color) len += 6;
    if (has_nir) len += 2;
    if (has_waveform) len += 29;
    return len;
}

}  // namespace tevo::las
