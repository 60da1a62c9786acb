// LAZ point data of a whole file: the chunk-table offset, the chunks and the
// chunk table, read from memory or by positioned reads (optionally decoded on
// several threads ahead of the reader) and written through a buffered file
// writer.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "pointwise_stream.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/laz/decode_ahead.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::laz {

namespace {

constexpr const char* kLostChunk = "LAZ chunk cannot be located after a corrupt chunk";
constexpr const char* kMissingChunks = "the LAZ chunk table lists fewer points than the file holds";

// Decoded chunks held at once by a pipeline, at most: with chunks of 50,000
// records of 36 bytes (1.8 MB) that is far more than the threads need, and a
// file whose chunks are too large for two of them is read on one thread.
constexpr uint64_t kPipelineBytes = uint64_t{256} << 20;
// The records of one chunk held at once, at most. A larger chunk is decoded
// twice: once to check it, then record by record as it is read.
constexpr uint64_t kHeldChunkBytes = uint64_t{64} << 20;
constexpr size_t kChunksPerThread = 2;

// Without a chunk table a chunk's length is unknown: it is looked for in a
// window that a compressed chunk of fixed size cannot exceed.
uint64_t untabled_chunk_window(uint32_t chunk_size, uint32_t record_size) {
    return uint64_t{chunk_size} * record_size * 2 + (uint64_t{1} << 20);
}

}  // namespace

unsigned usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// ---------------------------------------------------------------------------
// The chunks a reader decodes, and how they are decoded.

// A chunk to decode: where it starts and what it must hold.
struct PlannedChunk {
    uint64_t offset = 0;
    ChunkShape shape;
};

// A chunk decoded whole, or why it failed.
struct DecodedChunk {
    std::vector<uint8_t> records;  // the records when held
    std::optional<ChunkContents> contents;
    std::string error;  // when there are no contents
};

namespace {

// Decodes the chunk of `plan` from `bytes` (which may hold fewer bytes than
// planned where the file ends) into `chunk`.
void decode_planned(ChunkDecompressor& dec, const PlannedChunk& plan, std::span<const uint8_t> bytes,
                    uint32_t record_size, DecodedChunk& chunk) {
    chunk.contents.reset();
    chunk.error.clear();
    auto got = decode_chunk(dec, bytes, plan.shape, record_size, record_size, chunk.records, kHeldChunkBytes);
    if (got) {
        chunk.contents = *got;
    } else {
        chunk.error = std::move(got).error();
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// ChunkPipeline: the chunks of a plan decoded ahead of the reader into a ring
// of `window` slots, taken in plan order.

class ChunkPipeline {
public:
    ChunkPipeline(std::shared_ptr<const io::PositionalFile> file, const LazVlr& vlr, DecodeScope scope,
                  std::vector<PlannedChunk> plan, unsigned threads, size_t window)
        : file_(std::move(file)),
          vlr_(vlr),
          scope_(scope),
          plan_(std::move(plan)),
          slots_(window),
          ahead_(
              plan_.size(), threads, DecodeAheadLimits{window - 1, UINT64_MAX}, [](size_t) { return uint64_t{0}; },
              [this](size_t c, DecodeWorker& w) { decode(c, w); }) {}

    unsigned threads() const { return ahead_.threads(); }  // 0 once none could start

    // The next chunk in plan order, waiting for it; the previous one is
    // given back. nullptr after the last.
    const DecodedChunk* next() {
        if (taken_ >= plan_.size()) return nullptr;
        ahead_.take(taken_);
        return &slots_[taken_++ % slots_.size()];
    }

private:
    void decode(size_t c, DecodeWorker& w) {
        DecodedChunk& chunk = slots_[c % slots_.size()];
        const PlannedChunk& plan = plan_[c];
        if (!w.decompressor) {
            if (auto d = ChunkDecompressor::create(vlr_, scope_)) w.decompressor = std::move(*d);
        }
        if (!w.decompressor) {
            chunk.contents.reset();
            chunk.error = kLazCorruptChunk;
            return;
        }
        w.bytes.resize(static_cast<size_t>(plan.shape.bytes));
        auto got = file_->read_at(plan.offset, w.bytes.data(), w.bytes.size());
        if (!got) {
            chunk.contents.reset();
            chunk.error = std::move(got).error();
            return;
        }
        decode_planned(*w.decompressor, plan, std::span<const uint8_t>(w.bytes.data(), *got), vlr_.record_size(),
                       chunk);
    }

    std::shared_ptr<const io::PositionalFile> file_;
    LazVlr vlr_;
    DecodeScope scope_;
    std::vector<PlannedChunk> plan_;
    std::vector<DecodedChunk> slots_;
    size_t taken_ = 0;
    DecodeAhead ahead_;  // last: its threads end before the slots go
};

// ---------------------------------------------------------------------------
// LazRecordReader

LazRecordReader::LazRecordReader() : own_(std::make_unique<DecodedChunk>()) {}
LazRecordReader::LazRecordReader(LazRecordReader&&) noexcept = default;
LazRecordReader& LazRecordReader::operator=(LazRecordReader&&) noexcept = default;
LazRecordReader::~LazRecordReader() = default;

Expected<LazRecordReader, std::string> LazRecordReader::create(std::span<const uint8_t> file,
                                                               uint64_t point_data_offset, const LazVlr& vlr,
                                                               uint64_t point_count, DecodeScope scope,
                                                               uint64_t point_data_end) {
    return make(file, nullptr, point_data_offset, vlr, point_count, 1, scope, point_data_end);
}

Expected<LazRecordReader, std::string> LazRecordReader::open(std::shared_ptr<const io::PositionalFile> file,
                                                             uint64_t point_data_offset, const LazVlr& vlr,
                                                             uint64_t point_count, unsigned threads, DecodeScope scope,
                                                             uint64_t point_data_end) {
    if (!file) return unexpected(std::string("no file to read the LAZ point data from"));
    return make({}, std::move(file), point_data_offset, vlr, point_count, threads, scope, point_data_end);
}

Expected<std::span<const uint8_t>, std::string> LazRecordReader::fetch(uint64_t offset, uint64_t len) {
    if (offset >= size_) return std::span<const uint8_t>();
    len = std::min(len, size_ - offset);
    if (!source_) return file_.subspan(static_cast<size_t>(offset), static_cast<size_t>(len));
    chunk_bytes_.resize(static_cast<size_t>(len));
    auto got = source_->read_at(offset, chunk_bytes_.data(), chunk_bytes_.size());
    if (!got) return unexpected(std::move(got).error());
    return std::span<const uint8_t>(chunk_bytes_.data(), *got);
}

ChunkShape LazRecordReader::fixed_chunk_shape(bool last, uint64_t wanted) const {
    ChunkShape shape;
    shape.records = chunk_size_;
    if (last) {
        // A layered chunk stores its count; of a pointwise one only the
        // header's count can tell how many records the last chunk holds.
        shape.may_hold_fewer = true;
        if (!layered_) shape.records = std::min<uint64_t>(chunk_size_, wanted);
    }
    return shape;
}

Expected<LazRecordReader, std::string> LazRecordReader::make(std::span<const uint8_t> memory,
                                                             std::shared_ptr<const io::PositionalFile> file,
                                                             uint64_t point_data_offset, const LazVlr& vlr,
                                                             uint64_t point_count, unsigned threads, DecodeScope scope,
                                                             uint64_t point_data_end) {
    auto dec = ChunkDecompressor::create(vlr, scope);
    if (!dec) return unexpected(std::move(dec).error());
    LazRecordReader r;
    r.file_ = memory;
    r.source_ = std::move(file);
    r.size_ = r.source_ ? r.source_->size() : memory.size();
    r.dec_ = std::move(*dec);
    r.variable_ = vlr.variable_chunks();
    r.layered_ = vlr.compressor == kCompressorLayeredChunked;
    r.chunk_size_ = vlr.chunk_size;
    r.record_size_ = vlr.record_size();
    r.record_.resize(r.record_size_);
    r.point_count_ = point_count;
    if (point_count == 0) return r;
    if (vlr.compressor == kCompressorPointwise) {
        auto stream = PointwiseStream::create(memory, r.source_, point_data_offset, std::min(r.size_, point_data_end),
                                              vlr, point_count);
        if (!stream) return unexpected(std::move(stream).error());
        r.stream_ = std::move(*stream);
        return r;
    }

    const uint64_t size = r.size_;
    if (point_data_offset > size || size - point_data_offset < 8) {
        return unexpected(
            fmt::format("the LAZ point data at offset {} lies outside the file of {} bytes", point_data_offset, size));
    }
    r.data_begin_ = point_data_offset + 8;
    r.data_end_ = size;
    r.next_offset_ = r.data_begin_;
    auto load_i64 = [&](uint64_t at) -> std::optional<int64_t> {
        auto b = r.fetch(at, 8);
        if (!b || b->size() < 8) return std::nullopt;
        return bytes::load<int64_t>(b->data());
    };
    int64_t table_offset = load_i64(point_data_offset).value_or(0);
    // A writer that could not seek back leaves -1 here and puts the offset
    // into the file's last 8 bytes.
    if (table_offset == -1 && size >= r.data_begin_ + 8) {
        table_offset = load_i64(size - 8).value_or(0);
    }
    bool have_table = false;
    if (table_offset >= static_cast<int64_t>(r.data_begin_) && static_cast<uint64_t>(table_offset) <= size - 8) {
        const auto at = static_cast<uint64_t>(table_offset);
        // Every chunk holds at least its first record and four coded bytes.
        const uint64_t max_chunks = (at - r.data_begin_) / (uint64_t{r.record_size_} + 4);
        // No entry of the table takes more than two coded 32-bit numbers.
        auto table_bytes = r.fetch(at, 64 + max_chunks * 16);
        Expected<std::vector<ChunkTableEntry>, std::string> table = unexpected(std::string());
        if (table_bytes) table = read_chunk_table(*table_bytes, r.variable_, r.chunk_size_, point_count, max_chunks);
        if (table) {
            uint64_t bytes_total = 0;
            bool fits = true;
            for (const ChunkTableEntry& e : *table) {
                bytes_total += e.byte_count;
                fits = fits && bytes_total <= at - r.data_begin_;
            }
            // Fixed-size chunks lie back to back up to the table; a table
            // whose lengths do not add up to that (its entries zeroed or
            // overwritten) is passed over and the chunks found one after
            // another, as without one. Variable chunks cannot be found so.
            if (!r.variable_) fits = bytes_total == at - r.data_begin_;
            if (fits) {
                r.table_ = std::move(*table);
                r.data_end_ = at;
                have_table = true;
            }
        }
        r.chunk_bytes_ = {};
    }
    // Without a table, chunks of a fixed size are read one after the other;
    // variable chunks cannot be told apart.
    if (!have_table && r.variable_) {
        return unexpected(std::string("the LAZ chunk table is missing or corrupt and the chunks are of variable size"));
    }

    if (have_table) {
        // The chunks to decode, in file order: empty ones skipped, none past
        // those that hold the announced points.
        uint64_t offset = r.data_begin_;
        uint64_t left = point_count;
        for (size_t i = 0; i < r.table_.size() && left > 0; ++i) {
            const ChunkTableEntry& e = r.table_[i];
            ChunkShape shape =
                r.variable_ ? ChunkShape{e.point_count, 0, false} : r.fixed_chunk_shape(i + 1 == r.table_.size(), left);
            shape.bytes = e.byte_count;
            if (shape.records > 0) {
                r.plan_.push_back({offset, shape});
                left -= std::min(left, shape.records);
            }
            offset += e.byte_count;
        }
    }

    // More threads than cores to run them would only take turns.
    const unsigned cores = usable_cpu_count();
    threads = threads == 0 ? cores : std::min(threads, cores);
    if (r.source_ && have_table && threads > 1 && r.plan_.size() > 1) {
        uint64_t largest = 0;
        for (const PlannedChunk& c : r.plan_)
            largest = std::max(largest, std::min(c.shape.records * r.record_size_, kHeldChunkBytes));
        const size_t fits = static_cast<size_t>(kPipelineBytes / std::max<uint64_t>(largest, 1));
        const size_t window = std::min<size_t>(size_t{threads} * kChunksPerThread, fits);
        if (window >= 2) {
            r.pipeline_ = std::make_unique<ChunkPipeline>(
                r.source_, vlr, scope, r.plan_, static_cast<unsigned>(std::min<size_t>(threads, window)), window);
        }
    }
    return r;
}

unsigned LazRecordReader::decode_threads() const { return pipeline_ ? pipeline_->threads() : 0; }

void LazRecordReader::lose(const char* why) {
    lost_ = true;
    lost_error_ = why;
}

void LazRecordReader::start_chunk() {
    records_ = nullptr;
    streaming_ = false;
    chunk_error_.clear();
    chunk_pos_ = 0;
    const uint64_t wanted = point_count_ - read_;
    PlannedChunk plan;
    if (!table_.empty()) {
        if (plan_index_ >= plan_.size()) return lose(kMissingChunks);
        plan = plan_[plan_index_++];
    } else {
        // Without a table the next chunk starts where the last one ended,
        // which only a chunk that decoded can tell.
        if (plan_index_ > 0 && next_offset_ == 0) return lose(kLostChunk);
        if (next_offset_ > data_end_) return lose(kLostChunk);
        plan.offset = next_offset_;
        plan.shape = wanted > chunk_size_ ? ChunkShape{chunk_size_, 0, false} : fixed_chunk_shape(true, wanted);
        ++plan_index_;
        next_offset_ = 0;
    }
    // A chunk that fails still stands for the records it was to hold.
    left_in_chunk_ = std::min(plan.shape.records, wanted);

    const DecodedChunk* decoded = nullptr;
    std::span<const uint8_t> bytes;
    if (pipeline_) {
        decoded = pipeline_->next();
        if (decoded == nullptr) return lose(kMissingChunks);
    } else {
        uint64_t len = plan.shape.bytes;
        if (len == 0) {
            len = data_end_ - plan.offset;
            if (source_) len = std::min(len, untabled_chunk_window(chunk_size_, record_size_));
        }
        auto got = fetch(plan.offset, len);
        if (!got) {
            chunk_error_ = std::move(got).error();
            return;
        }
        bytes = *got;
        decode_planned(*dec_, plan, bytes, record_size_, *own_);
        decoded = own_.get();
    }
    if (!decoded->contents) {
        chunk_error_ = decoded->error;
        return;
    }
    const ChunkContents& contents = *decoded->contents;
    if (table_.empty()) next_offset_ = plan.offset + contents.bytes;
    left_in_chunk_ = std::min(contents.records, wanted);
    if (contents.held) {
        records_ = decoded->records.data();
        return;
    }
    // Checked, but too large to hold: decoded once more, record by record.
    if (pipeline_) {
        auto got = fetch(plan.offset, plan.shape.bytes);
        if (!got) {
            chunk_error_ = std::move(got).error();
            return;
        }
        bytes = *got;
    }
    dec_->reset(bytes);
    streaming_ = true;
}

const uint8_t* LazRecordReader::next(std::string& error) {
    if (read_ >= point_count_) {
        error = kLazUnexpectedEnd;
        return nullptr;
    }
    if (stream_ && !lost_) {
        ++read_;
        const uint8_t* rec = stream_->next(error);
        if (stream_->lost()) {
            lose(kLostChunk);
            error = kLostChunk;
        }
        return rec;
    }
    if (!lost_ && left_in_chunk_ == 0) start_chunk();
    ++read_;
    if (lost_) {
        error = lost_error_;
        return nullptr;
    }
    --left_in_chunk_;
    if (!chunk_error_.empty()) {
        error = chunk_error_;
        return nullptr;
    }
    if (streaming_) {
        if (auto s = dec_->decompress(record_.data()); !s) {
            // The file changed since the chunk was checked.
            chunk_error_ = std::move(s).error();
            error = chunk_error_;
            return nullptr;
        }
        return record_.data();
    }
    return records_ + chunk_pos_++ * record_size_;
}

Status LazRecordReader::read(uint8_t* record) {
    std::string error;
    const uint8_t* rec = next(error);
    if (!rec) return unexpected(std::move(error));
    std::memcpy(record, rec, record_size_);
    return {};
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
