// Whole-chunk decoding: a chunk's records are used only once the chunk has
// decoded to its end and passed every check its format allows.
#include <fmt/format.h>

#include <algorithm>

#include "tevo/laz/laz.hpp"

namespace tevo::laz {

namespace {

// `out` has room for record `i` at `stride` bytes each; false when that would
// pass `limit`. It grows by doubling, so a chunk costs what it holds.
bool make_room(std::vector<uint8_t>& out, uint64_t i, size_t stride, uint64_t limit) {
    const uint64_t need = (i + 1) * stride;
    if (need > limit) return false;
    if (need > out.size()) {
        const uint64_t grown = std::max<uint64_t>({need, uint64_t{out.size()} * 2, uint64_t{64} << 10});
        out.resize(static_cast<size_t>(std::min(grown, std::max(need, limit))));
    }
    return true;
}

}  // namespace

Expected<ChunkContents, std::string> decode_chunk(ChunkDecompressor& dec, std::span<const uint8_t> data,
                                                  const ChunkShape& shape, uint32_t record_size, size_t stride,
                                                  std::vector<uint8_t>& out, uint64_t hold_limit) {
    ChunkContents got;
    uint64_t records = shape.records;
    std::vector<uint8_t> scratch;  // records past the hold limit are only checked
    dec.reset(data);
    for (uint64_t i = 0; i < records; ++i) {
        uint8_t* dst = nullptr;
        if (got.held && make_room(out, i, stride, hold_limit)) {
            dst = out.data() + i * stride;
        } else {
            got.held = false;
            scratch.resize(record_size);
            dst = scratch.data();
        }
        if (auto s = dec.decompress(dst); !s) return unexpected(std::move(s).error());
        if (i > 0) continue;
        if (const uint64_t stored = dec.stored_records(); stored != 0 && stored != records) {
            if (!shape.may_hold_fewer || stored > records)
                return unexpected(fmt::format("the LAZ chunk holds {} points, {} were expected", stored, records));
            records = stored;
        }
    }
    if (auto s = dec.check_end(); !s) return unexpected(std::move(s).error());
    got.records = records;
    got.bytes = dec.bytes_used();
    if (shape.bytes != 0 && got.bytes != shape.bytes)
        return unexpected(
            fmt::format("the LAZ chunk is {} bytes long, its points use {} of them", shape.bytes, got.bytes));
    return got;
}

}  // namespace tevo::laz
