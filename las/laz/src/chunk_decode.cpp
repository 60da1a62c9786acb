// Whole-chunk decoding: a chunk's records are used only once the chunk has
// decoded to its end and passed every check its format allows.
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "tevo/laz/laz.hpp"

namespace tevo::laz {

namespace {

// Has the system make the pages under [p, p + n) in one call. Made one page
// fault at a time instead, they cost a short file more than decoding it: a
// virtual machine whose host takes freed memory back pays for each fault
// twice. Best effort: a system that refuses leaves them to the first touch.
void make_pages(uint8_t* p, size_t n) {
    if (n == 0) return;
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n + page - 1) & ~(page - 1);
    (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

// `out` has room for record `i` at `stride` bytes each; false when that would
// pass `limit`. Within its reserved capacity it grows a step at a time, so a
// chunk touches the memory of the records it holds and no more; past it by
// doubling.
bool make_room(std::vector<uint8_t>& out, uint64_t i, size_t stride, uint64_t limit) {
    constexpr uint64_t kStep = uint64_t{64} << 10;
    const uint64_t need = (i + 1) * stride;
    if (need > limit) return false;
    if (need > out.size()) {
        const uint64_t size = out.size(), capacity = out.capacity();
        const uint64_t grown =
            need <= capacity ? std::max(need, std::min(size + kStep, capacity)) : std::max({need, size * 2, kStep});
        const uint64_t to = std::min(grown, std::max(need, limit));
        if (to <= capacity) make_pages(out.data() + size, static_cast<size_t>(to - size));
        out.resize(static_cast<size_t>(to));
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
    // Address space for the records the chunk is to hold, up to the limit:
    // growing by copies would touch every page two or three times, which
    // costs a short file more than decoding it. Pages are only touched as
    // records are decoded, so a count the file claims costs no memory.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(records, hold_limit / std::max<size_t>(stride, 1)) * stride));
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
