// LAS point formats 0-10: which attributes a record carries and its length.
#pragma once

#include <cstdint>

#include "tevo/common/expected.hpp"

namespace tevo::las {

struct Format {
    bool has_gps_time = false;
    bool has_color = false;
    bool has_nir = false;
    bool has_waveform = false;
    bool is_extended = false;
    bool is_compressed = false;  // bit 7 of the stored format byte
    uint16_t extra_bytes = 0;

    // Number 0-10 from the attributes; an impossible combination is an error
    // "invalid point format: {}".
    Expected<uint8_t, std::string> to_u8() const;
    // Attributes from a stored format byte (low 6 bits the number, bit 7 the
    // compressed flag); numbers above 10 give "invalid point format: point format {}".
    static Expected<Format, std::string> from_u8(uint8_t byte);
    static Format for_number(uint8_t number);  // number must be 0-10

    uint16_t base_len() const;                                 // without extra bytes
    uint16_t len() const { return base_len() + extra_bytes; }  // record length

    bool operator==(const Format&) const = default;
};

}  // namespace tevo::las
