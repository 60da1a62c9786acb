/*
 * Builds, reads and writes the LASzip VLR, the record that lists which item codecs make up a
 * compressed point. items_for_format turns a point format and an extra-byte count into an ordered
 * item list. from_items wraps such a list with default settings, and parse and serialize move the
 * VLR to and from bytes. Those bytes are a 34-byte header (2+2+1+1+2+4+4+8+8+2) followed by 6
 * bytes per item, in the same field order both ways. record_size adds up the item sizes.
 */
#include <fmt/format.h>

#include "tevo/common/bytes.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::laz {

// Formats 0-5 build on the version 2 Point10 items and formats 6-10 on version 3 Point14 items.
// Formats 4 and 5 add a version 1 Wavepacket13. Extra bytes become one last Byte item, versioned
// to match its format family. For example, format 3 with 4 extra bytes gives Point10, GpsTime11,
// Rgb12 and Byte with sizes 20+8+6+4.
std::vector<LazItem> items_for_format(uint8_t format, uint16_t extra_bytes) {
    std::vector<LazItem> items;
    const LazItem point10{ItemType::Point10, 20, 2};
    const LazItem gps{ItemType::GpsTime11, 8, 2};
    const LazItem rgb{ItemType::Rgb12, 6, 2};
    const LazItem wave13{ItemType::Wavepacket13, 29, 1};
    const LazItem point14{ItemType::Point14, 30, 3};
    const LazItem rgb14{ItemType::Rgb14, 6, 3};
    const LazItem nir14{ItemType::RgbNir14, 8, 3};
    const LazItem wave14{ItemType::Wavepacket14, 29, 3};
    switch (format) {
        case 0: items = {point10}; break;
        case 1: items = {point10, gps}; break;
        case 2: items = {point10, rgb}; break;
        case 3: items = {point10, gps, rgb}; break;
        case 4: items = {point10, gps, wave13}; break;
        case 5: items = {point10, gps, rgb, wave13}; break;
        case 6: items = {point14}; break;
        case 7: items = {point14, rgb14}; break;
        case 8: items = {point14, nir14}; break;
        case 9: items = {point14, wave14}; break;
        case 10: items = {point14, nir14, wave14}; break;
        // An unknown format returns an empty list, even when extra bytes were requested.
        default: return {};
    }
    if (extra_bytes > 0) {
        items.push_back(format <= 5 ? LazItem{ItemType::Byte, extra_bytes, 2}
                                    : LazItem{ItemType::Byte14, extra_bytes, 3});
    }
    return items;
}

LazVlr LazVlr::from_items(std::vector<LazItem> items) {
    LazVlr vlr;
    bool layered = false;
    // A single item of version 3 or higher selects the layered compressor. Format 4's items
    // (versions 2, 2 and 1) therefore stay pointwise chunked.
    for (const LazItem& item : items) layered = layered || item.version >= 3;
    vlr.compressor = layered ? kCompressorLayeredChunked : kCompressorPointwiseChunked;
    vlr.coder = 0;
    vlr.version_major = 2;
    vlr.version_minor = 2;
    vlr.version_revision = 0;
    vlr.options = 0;
    vlr.chunk_size = 50000;
    vlr.number_of_special_evlrs = -1;
    vlr.offset_to_special_evlrs = -1;
    vlr.items = std::move(items);
    return vlr;
}

// The fixed header is read first, and a read past the end only shows up through c.failed() once
// all its fields are read. The item count is then checked against the bytes left, so the item loop
// cannot run short. Bytes after the last item are ignored.
Expected<LazVlr, std::string> LazVlr::parse(std::span<const uint8_t> data) {
    bytes::Cursor c(data.data(), data.size());
    LazVlr vlr;
    vlr.compressor = c.read<uint16_t>();
    vlr.coder = c.read<uint16_t>();
    vlr.version_major = c.read<uint8_t>();
    vlr.version_minor = c.read<uint8_t>();
    vlr.version_revision = c.read<uint16_t>();
    vlr.options = c.read<uint32_t>();
    vlr.chunk_size = c.read<uint32_t>();
    vlr.number_of_special_evlrs = c.read<int64_t>();
    vlr.offset_to_special_evlrs = c.read<int64_t>();
    const auto count = c.read<uint16_t>();
    if (c.failed()) {
        return unexpected(fmt::format("the laszip vlr is too short: {} bytes", data.size()));
    }
    // The count is widened before multiplying: the largest count, 65535, needs 393210 bytes.
    if (c.remaining() < size_t{count} * 6) {
        return unexpected(fmt::format("the laszip vlr lists {} items but holds {} bytes", count, data.size()));
    }
    vlr.items.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        LazItem item{};
        item.type = static_cast<ItemType>(c.read<uint16_t>());
        item.size = c.read<uint16_t>();
        item.version = c.read<uint16_t>();
        vlr.items.push_back(item);
    }
    return vlr;
}

// This writes the fields in exactly the order parse reads them, so a parsed VLR serializes back to
// the same header and items.
std::vector<uint8_t> LazVlr::serialize() const {
    std::vector<uint8_t> out;
    out.reserve(34 + 6 * items.size());
    bytes::append<uint16_t>(out, compressor);
    bytes::append<uint16_t>(out, coder);
    bytes::append<uint8_t>(out, version_major);
    bytes::append<uint8_t>(out, version_minor);
    bytes::append<uint16_t>(out, version_revision);
    bytes::append<uint32_t>(out, options);
    bytes::append<uint32_t>(out, chunk_size);
    bytes::append<int64_t>(out, number_of_special_evlrs);
    bytes::append<int64_t>(out, offset_to_special_evlrs);
    bytes::append<uint16_t>(out, static_cast<uint16_t>(items.size()));
    for (const LazItem& item : items) {
        bytes::append<uint16_t>(out, static_cast<uint16_t>(item.type));
        bytes::append<uint16_t>(out, item.size);
        bytes::append<uint16_t>(out, item.version);
    }
    return out;
}

// This gives the byte length of one record as the items lay it out. For example, format 1 gives 20
// + 8 = 28.
uint32_t LazVlr::record_size() const {
    uint32_t total = 0;
    for (const LazItem& item : items) total += item.size;
    return total;
}

}  // namespace tevo::laz
