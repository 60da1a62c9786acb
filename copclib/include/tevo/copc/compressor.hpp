// Turns the stored point records of one octree node into one LAZ chunk on the
// output stream, and keeps the list of chunks for the LAZ chunk table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tevo/common/expected.hpp"
#include "tevo/common/io.hpp"
#include "tevo/copc/errors.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::copc {

class CopcCompressor {
public:
    struct Chunk {
        uint64_t point_count = 0;
        uint64_t byte_count = 0;
        uint64_t chunk_start = 0;
    };

    // Builds the record compressor for the record's items (LasZipError when it
    // refuses them) and writes the 8-byte chunk-table offset placeholder -1 at
    // the stream's position (Io on failure).
    static Expected<CopcCompressor, CopcError> create(io::FileWriter stream, laz::LazVlr laz_vlr);

    CopcCompressor(CopcCompressor&&) noexcept;
    CopcCompressor& operator=(CopcCompressor&&) noexcept;
    ~CopcCompressor();

    // Compresses the whole records of `records` (a remainder shorter than one
    // record is ignored) as one chunk and appends it to the stream. An error
    // carries the I/O text.
    Expected<Chunk, std::string> compress_chunk(std::vector<uint8_t> records);
    // Writes whatever the current chunk holds; after compress_chunk it is empty.
    Status finish_chunk();
    // Appends a chunk compressed elsewhere (by a compressor of the same LAZ
    // record) holding `point_count` points, exactly as compress_chunk would
    // have written it. The current chunk must be empty.
    Expected<Chunk, std::string> append_chunk(const std::vector<uint8_t>& bytes, uint64_t point_count);

    io::FileWriter& stream() { return stream_; }
    const laz::LazVlr& laz_vlr() const { return laz_vlr_; }
    const std::vector<laz::ChunkTableEntry>& chunk_table() const { return chunk_table_; }
    uint64_t chunk_table_offset_position() const { return chunk_table_offset_position_; }

private:
    CopcCompressor(io::FileWriter stream, laz::LazVlr laz_vlr);

    io::FileWriter stream_;
    laz::LazVlr laz_vlr_;
    std::unique_ptr<laz::ChunkCompressor> record_compressor_;
    std::vector<laz::ChunkTableEntry> chunk_table_;
    std::vector<uint8_t> scratch_;  // one finished chunk before it reaches the stream
    uint64_t chunk_table_offset_position_ = 0;
    uint64_t chunk_start_ = 0;
    uint64_t points_in_chunk_ = 0;
};

}  // namespace tevo::copc
