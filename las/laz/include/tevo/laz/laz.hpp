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

inline constexpr uint16_t kCompressorPointwiseChunked = 2;
inline constexpr uint16_t kCompressorLayeredChunked = 3;
inline constexpr uint32_t kVariableChunkSize = 0xFFFFFFFFu;
inline constexpr const char* kLazVlrUserId = "laszip encoded";
inline constexpr uint16_t kLazVlrRecordId = 22204;
inline constexpr const char* kLazVlrDescription = "http://laszip.org";

// The items of a point format: formats 0-5 use Point10 v2 and friends,
// 6-10 the layered v3 items. `extra_bytes` > 0 adds a Byte(14) item.
std::vector<LazItem> items_for_format(uint8_t format, uint16_t extra_bytes);

struct LazVlr {
    uint16_t compressor = kCompressorLayeredChunked;
    uint16_t coder = 0;
    uint8_t version_major = 3;
    uint8_t version_minor = 4;
    uint16_t version_revision = 3;
    uint32_t options = 0;
    uint32_t chunk_size = 50000;
    int64_t number_of_special_evlrs = -1;
    int64_t offset_to_special_evlrs = -1;
    std::vector<LazItem> items;

    static LazVlr from_items(std::vector<LazItem> items);
    static Expected<LazVlr, std::string> parse(std::span<const uint8_t> data);
    std::vector<uint8_t> serialize() const;
    uint32_t record_size() const;  // sum of item sizes
    bool variable_chunks() const { return chunk_size == kVariableChunkSize; }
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

// Decompresses the records of one chunk held in memory.
class ChunkDecompressor {
public:
    static Expected<std::unique_ptr<ChunkDecompressor>, std::string> create(const LazVlr& vlr);
    virtual ~ChunkDecompressor() = default;

    // Starts a chunk over `data` (which must outlive the decoding). `data` may
    // extend past the chunk's end.
    virtual void reset(std::span<const uint8_t> data) = 0;
    // One record into `record`; an error when the chunk's bytes run out or
    // are corrupt. Never reads outside `data`.
    virtual Status decompress(uint8_t* record) = 0;
};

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
Expected<std::vector<ChunkTableEntry>, std::string> read_chunk_table(
    std::span<const uint8_t> data, bool variable, uint32_t chunk_size, uint64_t total_points);

}  // namespace tevo::laz
