// LAZ point data of a whole file: the chunk-table offset, the chunks and the
// chunk table, read from memory and written through a buffered file writer.
#include <fmt/format.h>

#include <algorithm>

#include "tevo/common/bytes.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::laz {

namespace {

constexpr const char* kLostChunk = "LAZ chunk cannot be located after a corrupt chunk";
constexpr const char* kMissingChunks = "the LAZ chunk table lists fewer points than the file holds";

}  // namespace

LazRecordReader::LazRecordReader(LazRecordReader&&) noexcept = default;
LazRecordReader& LazRecordReader::operator=(LazRecordReader&&) noexcept = default;
LazRecordReader::~LazRecordReader() = default;

Expected<LazRecordReader, std::string> LazRecordReader::create(std::span<const uint8_t> file,
                                                               uint64_t point_data_offset, const LazVlr& vlr,
                                                               uint64_t point_count) {
    auto dec = ChunkDecompressor::create(vlr);
    if (!dec) return unexpected(std::move(dec).error());
    LazRecordReader r;
    r.file_ = file;
    r.dec_ = std::move(*dec);
    r.variable_ = vlr.variable_chunks();
    r.chunk_size_ = vlr.chunk_size;
    r.record_size_ = vlr.record_size();
    r.point_count_ = point_count;
    if (point_count == 0) return r;

    const uint64_t size = file.size();
    if (point_data_offset > size || size - point_data_offset < 8) {
        return unexpected(fmt::format("the LAZ point data at offset {} lies outside the file of {} bytes",
                                      point_data_offset, size));
    }
    r.data_begin_ = point_data_offset + 8;
    r.data_end_ = size;
    int64_t table_offset = bytes::load<int64_t>(file.data() + point_data_offset);
    // A writer that could not seek back leaves -1 here and puts the offset
    // into the file's last 8 bytes.
    if (table_offset == -1 && size >= r.data_begin_ + 8) {
        table_offset = bytes::load<int64_t>(file.data() + size - 8);
    }
    bool have_table = false;
    if (table_offset >= static_cast<int64_t>(r.data_begin_) && static_cast<uint64_t>(table_offset) <= size - 8) {
        const auto at = static_cast<uint64_t>(table_offset);
        // Every chunk holds at least its first record and four coded bytes.
        const uint64_t max_chunks = (at - r.data_begin_) / (uint64_t{r.record_size_} + 4);
        auto table = read_chunk_table(file.subspan(at), r.variable_, r.chunk_size_, point_count, max_chunks);
        if (table) {
            uint64_t bytes_total = 0;
            bool fits = true;
            for (const ChunkTableEntry& e : *table) {
                bytes_total += e.byte_count;
                fits = fits && bytes_total <= at - r.data_begin_;
            }
            if (fits) {
                r.table_ = std::move(*table);
                r.data_end_ = at;
                have_table = true;
            }
        }
    }
    // Without a table, chunks of a fixed size are read one after the other;
    // variable chunks cannot be told apart.
    if (!have_table && r.variable_) {
        return unexpected(std::string("the LAZ chunk table is missing or corrupt and the chunks are of variable size"));
    }
    return r;
}

Status LazRecordReader::start_chunk() {
    if (!table_.empty()) {
        // The first call starts chunk 0; later calls move on past the
        // current chunk and any empty ones.
        if (in_chunk_) {
            chunk_start_ += table_[chunk_index_].byte_count;
            ++chunk_index_;
        } else {
            chunk_start_ = data_begin_;
        }
        while (chunk_index_ < table_.size() && table_[chunk_index_].point_count == 0) {
            chunk_start_ += table_[chunk_index_].byte_count;
            ++chunk_index_;
        }
        if (chunk_index_ >= table_.size()) {
            lost_ = true;
            return unexpected(std::string(kMissingChunks));
        }
        const uint64_t len = table_[chunk_index_].byte_count;
        dec_->reset(file_.subspan(chunk_start_, len));
        left_in_chunk_ = table_[chunk_index_].point_count;
    } else {
        if (in_chunk_) {
            const uint64_t used = dec_->bytes_used();
            if (used == 0 || chunk_failed_) {
                lost_ = true;
                return unexpected(std::string(kLostChunk));
            }
            chunk_start_ += used;
        } else {
            chunk_start_ = data_begin_;
        }
        if (chunk_start_ > data_end_) {
            lost_ = true;
            return unexpected(std::string(kLostChunk));
        }
        dec_->reset(file_.subspan(chunk_start_, data_end_ - chunk_start_));
        left_in_chunk_ = std::min<uint64_t>(chunk_size_, point_count_ - read_);
    }
    in_chunk_ = true;
    chunk_failed_ = false;
    return {};
}

Status LazRecordReader::read(uint8_t* record) {
    if (read_ >= point_count_) return unexpected(std::string(kLazUnexpectedEnd));
    if (lost_) {
        ++read_;
        return unexpected(std::string(kLostChunk));
    }
    if (!in_chunk_ || left_in_chunk_ == 0) {
        if (auto s = start_chunk(); !s) {
            ++read_;
            return s;
        }
    }
    ++read_;
    --left_in_chunk_;
    if (chunk_failed_) return unexpected(std::string(kLazCorruptChunk));
    auto s = dec_->decompress(record);
    if (!s) chunk_failed_ = true;
    return s;
}

LazRecordWriter::LazRecordWriter(LazRecordWriter&&) noexcept = default;
LazRecordWriter& LazRecordWriter::operator=(LazRecordWriter&&) noexcept = default;
LazRecordWriter::~LazRecordWriter() = default;

Expected<LazRecordWriter, std::string> LazRecordWriter::create(io::FileWriter& out, const LazVlr& vlr) {
    auto comp = ChunkCompressor::create(vlr);
    if (!comp) return unexpected(std::move(comp).error());
    LazRecordWriter w;
    w.out_ = &out;
    w.comp_ = std::move(*comp);
    w.variable_ = vlr.variable_chunks();
    w.chunk_size_ = vlr.chunk_size;
    w.record_size_ = vlr.record_size();
    w.offset_position_ = out.tell();
    uint8_t placeholder[8];
    bytes::store<int64_t>(placeholder, -1);
    if (auto s = out.write(placeholder, sizeof(placeholder)); !s) return unexpected(std::move(s).error());
    return w;
}

Status LazRecordWriter::write(const uint8_t* record) {
    if (finished_) return unexpected(std::string("the LAZ writer is finished"));
    comp_->compress(record);
    if (!variable_ && comp_->points_in_chunk() >= chunk_size_) return finish_chunk();
    return {};
}

Status LazRecordWriter::finish_chunk() {
    if (finished_) return unexpected(std::string("the LAZ writer is finished"));
    const uint64_t points = comp_->points_in_chunk();
    if (points == 0) return {};
    // A fixed-size table has no point counts, so only the last chunk may be short.
    if (!variable_ && points < chunk_size_) {
        return unexpected(std::string("a LAZ chunk of fixed size cannot be ended early"));
    }
    buffer_.clear();
    comp_->finish_chunk(buffer_);
    table_.push_back({points, buffer_.size()});
    return out_->write(buffer_.data(), buffer_.size());
}

Status LazRecordWriter::finish() {
    if (finished_) return unexpected(std::string("the LAZ writer is finished"));
    const uint64_t points = comp_->points_in_chunk();
    if (points > 0) {
        buffer_.clear();
        comp_->finish_chunk(buffer_);
        table_.push_back({points, buffer_.size()});
        if (auto s = out_->write(buffer_.data(), buffer_.size()); !s) return s;
    }
    finished_ = true;
    const uint64_t table_pos = out_->tell();
    uint8_t offset[8];
    bytes::store<int64_t>(offset, static_cast<int64_t>(table_pos));
    if (auto s = out_->seek(offset_position_); !s) return s;
    if (auto s = out_->write(offset, sizeof(offset)); !s) return s;
    if (auto s = out_->seek(table_pos); !s) return s;
    const auto table = write_chunk_table(table_, variable_);
    return out_->write(table.data(), table.size());
}

}  // namespace tevo::laz
