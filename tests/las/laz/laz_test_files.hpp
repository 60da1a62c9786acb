// Helpers of the pointwise and file-level LAZ tests: minimal LAS header
// reading for the fixtures, a generator of legacy point records and file I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tevo/laz/laz.hpp"

namespace tevo::laz::files_testing {

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, std::span<const uint8_t> data);

// What the tests need of a LAS/LAZ file's header and VLRs.
struct LasInfo {
    std::vector<uint8_t> bytes;
    uint8_t format = 0;  // without the compression bits
    uint16_t record_length = 0;
    uint64_t point_count = 0;
    uint32_t point_data_offset = 0;
    std::optional<LazVlr> laz;
    // Plain LAS: the stored records.
    std::span<const uint8_t> records() const {
        return std::span<const uint8_t>(bytes).subspan(point_data_offset, point_count * record_length);
    }
};
// An empty text on success.
std::string load_las(const std::string& path, LasInfo& out);

// `count` records of legacy point format 0-5 with `extra` extra bytes, varied
// enough to reach the predictors' branches: multi-return pulses, GPS time
// jumps and interleaved sequences, colour and grey points, large coordinate
// jumps, changing classification, user data, scan angle and source ids.
std::vector<uint8_t> generate_legacy_records(uint8_t format, uint16_t extra, size_t count, uint32_t seed);

// The items of point format 0-5 as the first LAZ releases wrote them:
// version 1 (Wavepacket13 has no other).
std::vector<LazItem> version1_items(uint8_t format, uint16_t extra);

// Compresses `records` in chunks of the given sizes with the pointwise items
// of `vlr`, version 1 included; appends each chunk's byte count. Empty when
// the items are refused or a chunk miscounts its points.
std::vector<uint8_t> compress_chunks(const LazVlr& vlr, std::span<const uint8_t> records,
                                     const std::vector<size_t>& chunk_points, std::vector<size_t>& chunk_bytes);

// A non-chunked LAZ file (compressor 1) of `records`: `offset` bytes of
// zeros standing for header and VLRs, the one run of point data, then
// `trailer` bytes (standing for extended VLRs).
std::vector<uint8_t> non_chunked_file(const LazVlr& vlr, std::span<const uint8_t> records, size_t offset,
                                      size_t trailer = 0);

// Decodes every record of a LAZ file with LazRecordReader; empty text on success.
std::string decode_all(const LasInfo& laz, std::vector<uint8_t>& records);

// Writes a plain LAS copy of a LAZ file: its header and VLRs with the
// compression bits cleared, then `records`.
std::vector<uint8_t> plain_copy(const LasInfo& laz, std::span<const uint8_t> records);

}  // namespace tevo::laz::files_testing
