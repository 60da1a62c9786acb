// The chunk table: version 0, the number of chunks, then each chunk's point
// count (variable chunks only) and byte count, coded as corrections to the
// previous chunk's values.
#include <fmt/format.h>

#include <algorithm>

#include "arithmetic_decoder.hpp"
#include "arithmetic_encoder.hpp"
#include "integer_compressor.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::laz {

std::vector<uint8_t> write_chunk_table(std::span<const ChunkTableEntry> entries, bool variable) {
    std::vector<uint8_t> out;
    // The version and the chunk count are plain 32-bit words, ahead of the coded part.
    bytes::append<uint32_t>(out, 0);
    bytes::append<uint32_t>(out, static_cast<uint32_t>(entries.size()));
    // An empty table has no coded part.
    if (entries.empty()) return out;
    ArithmeticEncoder enc;
    // Context 0 holds point counts and context 1 holds byte counts.
    IntegerCompressor ic(32, 2);
    ic.init_compressor();
    // The first chunk's values are predicted from 0.
    uint32_t prev_points = 0, prev_bytes = 0;
    for (const ChunkTableEntry& e : entries) {
        const auto points = static_cast<uint32_t>(e.point_count);
        const auto size = static_cast<uint32_t>(e.byte_count);
        // Fixed-size chunks store no point counts; a reader derives them from the chunk size.
        if (variable) ic.compress(enc, static_cast<int32_t>(prev_points), static_cast<int32_t>(points), 0);
        ic.compress(enc, static_cast<int32_t>(prev_bytes), static_cast<int32_t>(size), 1);
        prev_points = points;
        prev_bytes = size;
    }
    // Flushes the coder so the last values can be decoded.
    enc.done();
    out.insert(out.end(), enc.bytes().begin(), enc.bytes().end());
    return out;
}

Expected<std::vector<ChunkTableEntry>, std::string> read_chunk_table(std::span<const uint8_t> data, bool variable,
                                                                     uint32_t chunk_size, uint64_t total_points,
                                                                     uint64_t max_chunks) {
    bytes::Cursor c(data.data(), data.size());
    const auto version = c.read<uint32_t>();
    const auto count = c.read<uint32_t>();
    // A header shorter than 8 bytes is rejected before the version is checked.
    if (c.failed()) return unexpected(std::string("the LAZ chunk table is truncated"));
    if (version != 0) return unexpected(fmt::format("unsupported LAZ chunk table version {}", version));
    if (!variable && chunk_size == 0) return unexpected(std::string("LAZ chunk size 0"));
    // max_chunks bounds the count before any entry is decoded.
    if (count > max_chunks) {
        return unexpected(fmt::format("the LAZ chunk table lists {} chunks, more than the file can hold", count));
    }
    std::vector<ChunkTableEntry> entries;
    if (count == 0) return entries;
    // A corrupt count must not allocate at once; the entries grow while the
    // table's bytes last.
    entries.reserve(std::min<uint32_t>(count, 1u << 16));
    ArithmeticDecoder dec;
    // Decoding starts right after the 8 header bytes.
    dec.init(c.position(), c.remaining());
    IntegerCompressor ic(32, 2);
    ic.init_decompressor();
    uint32_t prev_points = 0, prev_bytes = 0;
    uint64_t points_left = total_points;
    for (uint32_t i = 0; i < count; ++i) {
        ChunkTableEntry e;
        if (variable) {
            prev_points = static_cast<uint32_t>(ic.decompress(dec, static_cast<int32_t>(prev_points), 0));
            e.point_count = prev_points;
        } else {
            // Example: chunk size 50000 and 120000 points give 50000, 50000, 20000, then 0 for any
            // further entries.
            e.point_count = std::min<uint64_t>(chunk_size, points_left);
        }
        // The min keeps points_left from wrapping when variable counts sum to more than the total.
        points_left -= std::min(points_left, e.point_count);
        prev_bytes = static_cast<uint32_t>(ic.decompress(dec, static_cast<int32_t>(prev_bytes), 1));
        e.byte_count = prev_bytes;
        // An entry decoded past the data's end is dropped and reported as truncated below.
        if (dec.overrun()) break;
        entries.push_back(e);
    }
    if (dec.overrun()) return unexpected(std::string("the LAZ chunk table is truncated"));
    return entries;
}

}  // namespace tevo::laz
