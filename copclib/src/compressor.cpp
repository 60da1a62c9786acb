/*
 * Writes LAZ point chunks to an output stream one after another and keeps a table of each chunk's
 * point count and byte length. create builds the record compressor, writes an eight-byte
 * placeholder of -1 at the stream's current position and keeps that position in
 * chunk_table_offset_position_, so chunks start right after it. A chunk comes either from raw
 * records compressed here (compress_chunk) or from bytes compressed elsewhere (append_chunk). Both
 * measure the chunk from the stream position before and after it, and both move chunk_start_ to
 * its end.
 */
#include "tevo/copc/compressor.hpp"

#include "tevo/common/bytes.hpp"

namespace tevo::copc {

CopcCompressor::CopcCompressor(io::FileWriter stream, laz::LazVlr laz_vlr)
    : stream_(std::move(stream)), laz_vlr_(std::move(laz_vlr)) {}
CopcCompressor::CopcCompressor(CopcCompressor&&) noexcept = default;
CopcCompressor& CopcCompressor::operator=(CopcCompressor&&) noexcept = default;
CopcCompressor::~CopcCompressor() = default;

// Fails with a LASzip error if no compressor can be built from the VLR, or with an I/O error if
// the placeholder cannot be written.
Expected<CopcCompressor, CopcError> CopcCompressor::create(io::FileWriter stream, laz::LazVlr laz_vlr) {
    auto rc = laz::ChunkCompressor::create(laz_vlr);
    if (!rc) return unexpected(CopcError::laszip(std::move(rc).error()));
    CopcCompressor c(std::move(stream), std::move(laz_vlr));
    c.record_compressor_ = std::move(*rc);
    c.chunk_table_offset_position_ = c.stream_.tell();
    std::vector<uint8_t> placeholder;
    bytes::append<int64_t>(placeholder, -1);
    if (auto w = c.stream_.write(placeholder.data(), placeholder.size()); !w)
        return unexpected(CopcError::io(std::move(w).error()));
    // Eight is the size of the int64 placeholder: if it went at offset 1000, the first chunk
    // starts at 1008.
    c.chunk_start_ = c.chunk_table_offset_position_ + 8;
    return c;
}

Expected<CopcCompressor::Chunk, std::string> CopcCompressor::compress_chunk(std::vector<uint8_t> records) {
    const size_t record_size = laz_vlr_.record_size();
    // Only whole records are compressed. A record size of zero compresses none, so the chunk holds
    // only what finish_chunk emits.
    const size_t whole = record_size == 0 ? 0 : records.size() / record_size;
    for (size_t i = 0; i < whole; ++i) {
        record_compressor_->compress(records.data() + i * record_size);
        ++points_in_chunk_;
    }
    // The records are no longer needed; release them before the chunk's
    // bytes are written so that a node is not held twice.
    std::vector<uint8_t>().swap(records);
    if (auto f = finish_chunk(); !f) return unexpected(std::move(f).error());
    const uint64_t pos = stream_.tell();
    // The byte count is the distance from the chunk's start: a start of 1008 and an end of 5008
    // give a 4000-byte chunk at offset 1008.
    Chunk chunk{points_in_chunk_, pos - chunk_start_, chunk_start_};
    chunk_table_.push_back({chunk.point_count, chunk.byte_count});
    chunk_start_ = pos;
    points_in_chunk_ = 0;
    return chunk;
}

Expected<CopcCompressor::Chunk, std::string> CopcCompressor::append_chunk(const std::vector<uint8_t>& bytes,
                                                                          uint64_t point_count) {
    if (!bytes.empty())
        if (auto w = stream_.write(bytes.data(), bytes.size()); !w) return unexpected(std::move(w).error());
    const uint64_t pos = stream_.tell();
    Chunk chunk{point_count, pos - chunk_start_, chunk_start_};
    chunk_table_.push_back({chunk.point_count, chunk.byte_count});
    chunk_start_ = pos;
    return chunk;
}

// scratch_ is reused as the compressor's output. A finisher that emits nothing leaves the stream
// untouched.
Status CopcCompressor::finish_chunk() {
    scratch_.clear();
    record_compressor_->finish_chunk(scratch_);
    if (scratch_.empty()) return {};
    return stream_.write(scratch_.data(), scratch_.size());
}

}  // namespace tevo::copc
