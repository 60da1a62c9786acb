/*
 * Converts variable length records between their in-memory form and bytes. to_bytes lays out the
 * 54-byte legacy or 60-byte extended header and then the payload; it fails on overlong text or on
 * a legacy payload over 65535 bytes. RawVlr::to_vlr turns the fixed-width text fields of a read
 * record into text, replacing invalid UTF-8.
 */
#include "tevo/las/vlr.hpp"

#include <fmt/format.h>

#include "tevo/common/bytes.hpp"
#include "tevo/common/text.hpp"

namespace tevo::las {

Expected<std::vector<uint8_t>, std::string> Vlr::to_bytes(bool extended) const {
    if (!extended && data.size() > UINT16_MAX) return unexpected(fmt::format("the vlr is too long: {}", data.size()));
    std::vector<uint8_t> out;
    out.reserve((extended ? 60 : 54) + data.size());
    // The reserved field is always written as zero.
    bytes::append<uint16_t>(out, 0);
    if (!bytes::append_fixed_text(out, user_id, 16))
        return unexpected(fmt::format("the user id is too long: {}", user_id));
    bytes::append<uint16_t>(out, record_id);
    if (extended) bytes::append<uint64_t>(out, data.size());
    else bytes::append<uint16_t>(out, static_cast<uint16_t>(data.size()));
    if (!bytes::append_fixed_text(out, description, 32))
        return unexpected(fmt::format("the description is too long: {}", description));
    bytes::append_bytes(out, data.data(), data.size());
    return out;
}

Vlr RawVlr::to_vlr() const {
    Vlr v;
    v.user_id = utf8::fixed_field_lossy(user_id, 16);
    v.record_id = record_id;
    v.description = utf8::fixed_field_lossy(description, 32);
    v.data = data;
    return v;
}

}  // namespace tevo::las
