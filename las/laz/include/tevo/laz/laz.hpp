// The LASzip codec: the LASzip record, point compressors and decompressors for
// one chunk at a time, and the chunk table. It works on stored point records
// and byte buffers only; files are the LAS layer's business.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tevo/common/expected.hpp"
#include "tevo/common/io.hpp"

namespace tevo::laz {

enum class ItemType : uint16_t {
    Byte = 0,
    Short = 1,
    Integer = 2,
    Long = 3,
    Float = 4,
    Double = 5,
    Point10 = 6,
    GpsTime11 = 7,
    Rgb12 = 8,
    Wavepacket13 = 9,
    Point14 = 10,
    Rgb14 = 11,
    RgbNir14 = 12,
    Wavepacket14 = 13,
    Byte14 = 14,
};

struct LazItem {
    ItemType type;
    uint16_t size;
    uint16_t version;
    bool operator==(const LazItem&) const = default;
};

// Non-chunked pointwise data: the first record raw, then one arithmetic-coded
// run of every later record to the end of the point data; read only.
inline constexpr uint16_t kCompressorPointwise = 1;
inline constexpr uint16_t kCompressorPointwiseChunked = 2;
inline constexpr uint16_t kCompressorLayeredChunked = 3;
inline constexpr uint32_t kVariableChunkSize = 0xFFFFFFFFu;
inline constexpr const char* kLazVlrUserId = "laszip encoded";
inline constexpr uint16_t kLazVlrRecordId = 22204;
inline constexpr const char* kLazVlrDescription = "https://laszip.org";

// The items of a point format: formats 0-5 use Point10 v2 and friends,
// 6-10 the layered v3 items. `extra_bytes` > 0 adds a Byte(14) item.
std::vector<LazItem> items_for_format(uint8_t format, uint16_t extra_bytes);

struct LazVlr {
    uint16_t compressor = kCompressorLayeredChunked;
    uint16_t coder = 0;
    uint8_t version_major = 2;
    uint8_t version_minor = 2;
    uint16_t version_revision = 0;
    uint32_t options = 0;
    uint32_t chunk_size = 50000;
    int64_t number_of_special_evlrs = -1;
    int64_t offset_to_special_evlrs = -1;
    std::vector<LazItem> items;

    // Compressor 3 when any item is layered (version 3), else 2; version
    // 2.2.0, chunk size 50,000, no special EVLRs.
    static LazVlr from_items(std::vector<LazItem> items);
    static Expected<LazVlr, std::string> parse(std::span<const uint8_t> data);
    std::vector<uint8_t> serialize() const;
    uint32_t record_size() const;  // sum of item sizes
    // Chunked data whose chunk table gives each chunk's point count. The
    // reference reader reads chunk size 0 so as well, and some writers
    // write it instead of 0xFFFFFFFF; non-chunked data has no chunks at all.
    bool variable_chunks() const {
        return compressor != kCompressorPointwise && (chunk_size == kVariableChunkSize || chunk_size == 0);
    }
};

// Compresses the records of one chunk into an in-memory byte buffer.
class ChunkCompressor {
public:
    // Fails for items this codec does not know.
    static Expected<std::unique_ptr<ChunkCompressor>, std::string> create(const LazVlr& vlr);
    virtual ~ChunkCompressor() = default;

    // One stored record of record_size() bytes.
    virtual void compress(const uint8_t* record) = 0;
    // Appends the finished chunk (for layered items: first record, count,
    // layer sizes, layers) to `out` and starts a new chunk. Nothing is
    // appended when no record was compressed.
    virtual void finish_chunk(std::vector<uint8_t>& out) = 0;
    virtual uint64_t points_in_chunk() const = 0;
};

// What a chunk decompressor decodes. `CoordinatesOnly` serves readers that
// need only X, Y and Z (a bounds scan): in layered chunks (compressor 3) only
// the Point14 layers of channel, returns and X/Y and of Z are decoded; every
// other layer is still located and checked against the chunk's length, so a
// truncated chunk fails as it would otherwise, but is not decoded, and the
// fields it carries keep the values of the chunk's first record (other
// items: their bytes of that record). Only X, Y and Z of the records are
// meaningful then, and damage confined to a skipped layer goes unnoticed.
// Pointwise chunks (compressor 2) code a record's fields in one stream and
// are always decoded whole.
enum class DecodeScope { AllFields, CoordinatesOnly };

// Decompresses the records of one chunk held in memory.
class ChunkDecompressor {
public:
    static Expected<std::unique_ptr<ChunkDecompressor>, std::string> create(const LazVlr& vlr,
                                                                            DecodeScope scope = DecodeScope::AllFields);
    virtual ~ChunkDecompressor() = default;

    // Starts a chunk over `data` (which must outlive the decoding). `data` may
    // extend past the chunk's end.
    virtual void reset(std::span<const uint8_t> data) = 0;
    // One record into `record`; an error when the chunk's bytes run out or
    // are corrupt. Never reads outside `data`.
    virtual Status decompress(uint8_t* record) = 0;
    // Bytes of the current chunk used so far; after the chunk's last record
    // its full size, which lets a reader find the next chunk without a chunk
    // table. 0 when the codec cannot tell.
    virtual uint64_t bytes_used() const { return 0; }
    // The records the current chunk says it holds, once its first record is
    // decoded: layered chunks store their count; 0 for chunks that do not.
    virtual uint64_t stored_records() const { return 0; }
    // After the chunk's last record: an error when the chunk's bytes were not
    // used exactly as its records need them (a layer not read to its end, or
    // records left over).
    virtual Status check_end() const { return {}; }
};

// What a chunk must hold, for decode_chunk.
struct ChunkShape {
    uint64_t records = 0;  // the records it holds
    uint64_t bytes = 0;    // its exact length (chunk table, hierarchy); 0 when unknown
    // The last of fixed-size chunks may hold fewer records than `records`: a
    // chunk that stores its count is then taken at its word, up to `records`.
    bool may_hold_fewer = false;
};

// A chunk that decoded and passed every check.
struct ChunkContents {
    uint64_t records = 0;  // the records it holds
    uint64_t bytes = 0;    // its length
    // false: more records than the caller holds at once; they were decoded
    // only to check them, and a reader decodes the chunk again to use them.
    bool held = true;
};

// Decodes the chunk at the start of `data` whole and checks that it ends as
// its shape says: the count a layered chunk stores, every layer used exactly,
// the length. LAZ carries no checksum, so a damaged chunk is usually noticed
// only some records after the damage: a chunk either passes and all its
// records may be used, or fails as a whole. Record i goes to `out` at
// i * `stride` (the bytes past a record are left alone); `out` grows as
// records are decoded, never from a count the file claims, up to
// `hold_limit` bytes.
Expected<ChunkContents, std::string> decode_chunk(ChunkDecompressor& dec, std::span<const uint8_t> data,
                                                  const ChunkShape& shape, uint32_t record_size, size_t stride,
                                                  std::vector<uint8_t>& out, uint64_t hold_limit);

struct ChunkTableEntry {
    uint64_t point_count = 0;
    uint64_t byte_count = 0;
    bool operator==(const ChunkTableEntry&) const = default;
};

// Version (u32 0), count (u32), then the arithmetic-coded entries; point
// counts are written only for variable-size chunks.
std::vector<uint8_t> write_chunk_table(std::span<const ChunkTableEntry> entries, bool variable);
// Parses a stored chunk table (from its version field on). For fixed-size
// chunks point counts come from `chunk_size`, the last from `total_points`.
// A table listing more than `max_chunks` chunks is refused before anything
// is allocated for it (a reader knows how many chunks its bytes can hold).
Expected<std::vector<ChunkTableEntry>, std::string> read_chunk_table(std::span<const uint8_t> data, bool variable,
                                                                     uint32_t chunk_size, uint64_t total_points,
                                                                     uint64_t max_chunks = UINT64_MAX);

// ---------------------------------------------------------------------------
// LAZ point data of a whole file.
//
// Reading: map (or load) the file, parse the LASzip record from its VLR, then
//   auto r = LazRecordReader::create(file_bytes, header.offset_to_point_data, vlr, header_point_count);
//   for (uint64_t i = 0; i < count; ++i) { Status s = r->read(record); ... }
// Each read gives one record of vlr.record_size() bytes or an error for that
// record; reading goes on with the next record. A chunk's records are handed
// out only once the whole chunk has decoded and passed its checks: a corrupt
// chunk gives an error for each of its records, then reading resumes at the
// next chunk when the chunk table locates it. After point_count records every
// read fails.
//
// Writing: write the header and VLRs (with the LASzip record from
// LazVlr::from_items / items_for_format), leave the FileWriter at the offset
// to point data, then
//   auto w = LazRecordWriter::create(file_writer, vlr);   // writes the 8-byte placeholder
//   w->write(record) ...;  w->finish_chunk() for caller-ended variable chunks
//   w->finish();            // last chunk, chunk table, patched table offset
// After finish() the FileWriter stands behind the chunk table (where EVLRs go).
// The writer keeps a reference to the FileWriter, which must outlive it.

// The cores this process may run on (its CPU affinity), at least 1.
unsigned usable_cpu_count();

class ChunkPipeline;
class PointwiseStream;
struct PlannedChunk;
struct DecodedChunk;

inline constexpr const char* kLazUnexpectedEnd = "no more LAZ points to read";
// A chunk whose bytes run out or do not decode.
inline constexpr const char* kLazCorruptChunk = "LAZ chunk data is corrupt or truncated";

class LazRecordReader {
public:
    // `file` is the whole file; it must outlive the reader. Fails for an
    // unsupported LASzip record or a point data offset outside the file.
    // `scope`: see DecodeScope. `point_data_end`: where the point data ends
    // (the first extended VLR; the file's end when beyond it).
    //
    // Non-chunked data (compressor 1) is read on one thread, one run from
    // the offset to the point data end, through a window of the file. The
    // run carries no checksum and no table, so the first read decodes it
    // once without keeping records: a run that fails or does not end exactly
    // at `point_data_end` gives an error for each record up to where the
    // damage showed, then the lost-chunk error (see PointwiseStream).
    static Expected<LazRecordReader, std::string> create(std::span<const uint8_t> file, uint64_t point_data_offset,
                                                         const LazVlr& vlr, uint64_t point_count,
                                                         DecodeScope scope = DecodeScope::AllFields,
                                                         uint64_t point_data_end = UINT64_MAX);
    // The same over a file read by positioned reads: only the current chunk's
    // bytes are held. With `threads` above 1 (0: one per usable core; never
    // more than the usable cores) the
    // chunks listed in the chunk table are decoded on that many threads ahead
    // of the reader, a bounded number at a time, and handed out in file
    // order; the records and per-record errors are those of a one-thread read.
    // The threads start at the first read.
    static Expected<LazRecordReader, std::string> open(std::shared_ptr<const io::PositionalFile> file,
                                                       uint64_t point_data_offset, const LazVlr& vlr,
                                                       uint64_t point_count, unsigned threads = 1,
                                                       DecodeScope scope = DecodeScope::AllFields,
                                                       uint64_t point_data_end = UINT64_MAX);
    LazRecordReader(LazRecordReader&&) noexcept;
    LazRecordReader& operator=(LazRecordReader&&) noexcept;
    ~LazRecordReader();

    // One record of record_size() bytes into `record`.
    Status read(uint8_t* record);
    // The same without the copy: the record's bytes, valid until the next
    // call; nullptr with `error` set for a record that failed.
    const uint8_t* next(std::string& error);
    // Threads decoding ahead of the reader (0 when it decodes by itself).
    unsigned decode_threads() const;
    // No further chunk can be found (the chunk table ends, or a chunk without
    // a table failed): every later read fails the same way.
    bool exhausted() const { return lost_; }
    uint64_t points_read() const { return read_; }
    uint64_t point_count() const { return point_count_; }
    uint32_t record_size() const { return record_size_; }
    // The chunk table as found in the file (empty when it is missing and the
    // chunks are read one after the other).
    const std::vector<ChunkTableEntry>& chunk_table() const { return table_; }

private:
    LazRecordReader();
    static Expected<LazRecordReader, std::string> make(std::span<const uint8_t> memory,
                                                       std::shared_ptr<const io::PositionalFile> file,
                                                       uint64_t point_data_offset, const LazVlr& vlr,
                                                       uint64_t point_count, unsigned threads, DecodeScope scope,
                                                       uint64_t point_data_end);
    // Decodes the next chunk whole, or notes why it failed or cannot be found.
    void start_chunk();
    void lose(const char* why);
    // A chunk of fixed size; the last one may hold fewer records.
    ChunkShape fixed_chunk_shape(bool last, uint64_t wanted) const;
    // `len` bytes of the file from `offset` (fewer where it ends).
    Expected<std::span<const uint8_t>, std::string> fetch(uint64_t offset, uint64_t len);

    std::span<const uint8_t> file_;
    std::shared_ptr<const io::PositionalFile> source_;  // file mode
    uint64_t size_ = 0;
    std::vector<uint8_t> chunk_bytes_;         // file mode: the current chunk's bytes
    std::unique_ptr<ChunkPipeline> pipeline_;  // decoding ahead on threads
    std::unique_ptr<PointwiseStream> stream_;  // non-chunked data
    std::unique_ptr<ChunkDecompressor> dec_;
    std::vector<ChunkTableEntry> table_;
    std::vector<PlannedChunk> plan_;     // from the table: the chunks that hold the announced points
    std::unique_ptr<DecodedChunk> own_;  // the current chunk when decoded on this thread
    const uint8_t* records_ = nullptr;   // the current chunk's records
    std::vector<uint8_t> record_;        // one record of a chunk too large to hold
    bool variable_ = false;
    bool layered_ = false;
    uint32_t chunk_size_ = 0;
    uint32_t record_size_ = 0;
    uint64_t point_count_ = 0;
    uint64_t read_ = 0;
    uint64_t data_begin_ = 0;   // first chunk
    uint64_t data_end_ = 0;     // end of the chunk area
    size_t plan_index_ = 0;     // chunks started so far
    uint64_t next_offset_ = 0;  // without a table: where the next chunk starts (0: unknown)
    uint64_t chunk_pos_ = 0;    // the current chunk's next record
    uint64_t left_in_chunk_ = 0;
    bool streaming_ = false;   // the current chunk is decoded again as it is read
    std::string chunk_error_;  // the current chunk failed: all its records fail so
    bool lost_ = false;        // no further chunk can be found
    std::string lost_error_;
};

class LazRecordWriter {
public:
    // Writes the int64 chunk-table offset placeholder (-1) at the writer's
    // position. Fails for items this codec does not know.
    static Expected<LazRecordWriter, std::string> create(io::FileWriter& out, const LazVlr& vlr);
    LazRecordWriter(LazRecordWriter&&) noexcept;
    LazRecordWriter& operator=(LazRecordWriter&&) noexcept;
    ~LazRecordWriter();

    // One record of record_size() bytes. With a fixed chunk size a chunk is
    // finished every chunk_size records.
    Status write(const uint8_t* record);
    // Ends the current chunk now (variable chunks); nothing when it is empty.
    Status finish_chunk();
    // Finishes the last chunk, writes the chunk table and patches its offset.
    Status finish();
    const std::vector<ChunkTableEntry>& chunk_table() const { return table_; }
    uint32_t record_size() const { return record_size_; }

private:
    LazRecordWriter() = default;

    io::FileWriter* out_ = nullptr;
    std::unique_ptr<ChunkCompressor> comp_;
    std::vector<uint8_t> buffer_;
    std::vector<ChunkTableEntry> table_;
    bool variable_ = false;
    uint32_t chunk_size_ = 0;
    uint32_t record_size_ = 0;
    uint64_t offset_position_ = 0;
    bool finished_ = false;
};

}  // namespace tevo::laz
