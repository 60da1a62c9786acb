// Variable-length records, both the 54-byte-header VLR and the 60-byte-header
// extended VLR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tevo/common/expected.hpp"

namespace tevo::las {

struct Vlr {
    std::string user_id;  // at most 16 bytes; stored NUL-filled
    uint16_t record_id = 0;
    std::string description;  // at most 32 bytes; stored NUL-filled
    std::vector<uint8_t> data;

    bool operator==(const Vlr&) const = default;

    // The record header and data as stored. A VLR's data may hold at most
    // 65,535 bytes ("the vlr is too long: {}"); texts longer than their field
    // are an error too.
    Expected<std::vector<uint8_t>, std::string> to_bytes(bool extended) const;
};

// The stored record, before its texts are interpreted.
struct RawVlr {
    uint16_t reserved = 0;
    uint8_t user_id[16] = {};
    uint16_t record_id = 0;
    uint64_t record_length_after_header = 0;  // u16 on disk for a VLR
    uint8_t description[32] = {};
    std::vector<uint8_t> data;

    // User id up to its first NUL (invalid UTF-8 replaced), description likewise.
    Vlr to_vlr() const;
};

}  // namespace tevo::las
