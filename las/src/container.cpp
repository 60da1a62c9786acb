/*
 * Reads the front of a LAS file into a Container: the header block, the variable-length records
 * after it, any bytes left before the point data and, when the header announces them, the extended
 * records and the padding behind the point records. read_container runs these steps in order. The
 * VLR step reads from wherever the header read left the file. The EVLR step seeks to its start,
 * and the point-padding step then seeks back to just before it. Each record's data offset is
 * stored next to the parsed records, and size limits keep a damaged header from forcing huge
 * allocations.
 */
#include "tevo/las/container.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tevo/common/bytes.hpp"

namespace tevo::las {

namespace {

// Record heads are 2 + 16 + 2 + 2 + 32 = 54 bytes for a VLR; the length field grows from 16 to 64
// bits in an EVLR, giving 60.
constexpr uint64_t kVlrHeaderSize = 54;
constexpr uint64_t kEvlrHeaderSize = 60;
// Caps on kept padding: 1 MiB behind the points and 64 MiB behind the VLRs.
constexpr uint64_t kMaxPointPadding = uint64_t{1} << 20;
constexpr uint64_t kMaxVlrPadding = uint64_t{64} << 20;

ContainerError format_error(std::string text) { return {ContainerErrorKind::Format, std::move(text)}; }
ContainerError io_error(std::string text) { return {ContainerErrorKind::Io, std::move(text)}; }

struct ReadRecord {
    RawVlr raw;
    uint64_t data_position = 0;
};

// One VLR (16-bit length) or EVLR (64-bit length). A stated length the rest of
// the file cannot fill is refused before any memory is reserved for it.
Expected<ReadRecord, std::string> read_record(io::FileReader& in, bool extended, uint64_t file_size) {
    // Sized for the larger EVLR head, so the same buffer serves both kinds of record.
    uint8_t head[kEvlrHeaderSize];
    const size_t head_len = extended ? kEvlrHeaderSize : kVlrHeaderSize;
    if (auto s = in.read_exact(head, head_len); !s) return unexpected(std::move(s).error());
    ReadRecord rec;
    RawVlr& r = rec.raw;
    bytes::Cursor c(head, head_len);
    r.reserved = c.read<uint16_t>();
    c.read_into(r.user_id, 16);
    r.record_id = c.read<uint16_t>();
    r.record_length_after_header = extended ? c.read<uint64_t>() : c.read<uint16_t>();
    c.read_into(r.description, 32);
    const uint64_t pos = in.tell();
    // The check subtracts rather than adds, so pos plus the length cannot overflow; with file_size
    // 1000 and pos 900, a stated length of 101 fails.
    if (pos > file_size || r.record_length_after_header > file_size - pos)
        return unexpected(std::string(io::kUnexpectedEof));
    r.data.resize(static_cast<size_t>(r.record_length_after_header));
    if (auto s = in.read_exact(r.data.data(), r.data.size()); !s) return unexpected(std::move(s).error());
    // The offset of the record's data, just past its head, not of the head itself.
    rec.data_position = pos;
    return rec;
}

Expected<void, ContainerError> read_vlrs(io::FileReader& in, uint64_t file_size, uint64_t header_size,
                                         uint32_t vlr_count, uint64_t offset_to_points, Builder& builder,
                                         Container& out) {
    // The records' positions are counted from the stored header size.
    uint64_t counter = header_size;
    for (uint32_t i = 0; i < vlr_count; ++i) {
        auto rec = read_record(in, false, file_size);
        if (!rec) return unexpected(format_error(std::move(rec).error()));
        // counter is where the next record would begin; with header_size 375 and one VLR of 100
        // data bytes it becomes 375 + 54 + 100 = 529.
        counter += kVlrHeaderSize + rec->raw.record_length_after_header;
        builder.vlrs.push_back(rec->raw.to_vlr());
        out.vlr_positions.push_back(rec->data_position);
        // A count that runs past the point data cannot end well; stop before
        // reading (and keeping) what may be millions of bogus records.
        if (counter > offset_to_points) break;
    }
    // Also reached after the early break above; a counter exactly equal to offset_to_points means
    // the VLRs end right where the points begin.
    if (counter > offset_to_points)
        return unexpected(format_error(fmt::format("offset to the point data is too small: {}", offset_to_points)));
    if (counter < offset_to_points) {
        const uint64_t pos = in.tell();
        const uint64_t available = file_size > pos ? file_size - pos : 0;
        // The gap is clipped to what the file still holds, so a truncated file keeps only the
        // bytes it actually has.
        const uint64_t gap = std::min(offset_to_points - counter, available);
        // Padding is kept in memory; a gap of this size is a damaged header,
        // not padding, and is refused rather than loaded.
        if (gap > kMaxVlrPadding)
            return unexpected(
                format_error(fmt::format("the gap between the vlrs and the point data is too large: {}", gap)));
        builder.vlr_padding.resize(static_cast<size_t>(gap));
        size_t got_total = 0;
        while (got_total < gap) {
            auto got = in.read_some(builder.vlr_padding.data() + got_total, gap - got_total);
            if (!got) return unexpected(io_error(std::move(got).error()));
            // An end of file before the gap is filled stops the loop, and the padding shrinks to
            // the bytes that were read.
            if (*got == 0) break;
            got_total += *got;
        }
        builder.vlr_padding.resize(got_total);
    }
    return {};
}

Expected<void, ContainerError> read_evlrs(io::FileReader& in, uint64_t file_size, uint64_t evlr_start,
                                          uint32_t evlr_count, Builder& builder, Container& out) {
    // A start past the end of the file fails before any seek is attempted.
    if (evlr_start > file_size) return unexpected(format_error(io::kUnexpectedEof));
    if (auto s = in.seek(evlr_start); !s) return unexpected(io_error(std::move(s).error()));
    for (uint32_t i = 0; i < evlr_count; ++i) {
        auto rec = read_record(in, true, file_size);
        if (!rec) return unexpected(format_error(std::move(rec).error()));
        builder.evlrs.push_back(rec->raw.to_vlr());
        out.evlr_positions.push_back(rec->data_position);
    }
    return {};
}

// Bytes between the last point record and the first extended record are
// kept, so that a copy loses nothing; a gap too large to be padding is not.
Expected<void, ContainerError> read_point_padding(io::FileReader& in, uint64_t offset_to_points, uint64_t evlr_start,
                                                  Builder& builder) {
    // Nothing is kept when the EVLRs start before the points or the record length is zero, which
    // also guards the division below. Nothing is kept either for compressed points, whose size
    // does not follow from the record count.
    if (evlr_start < offset_to_points || builder.point_format.len() == 0 || builder.point_format.is_compressed)
        return {};
    const uint64_t len = builder.point_format.len();
    // The 64-bit count is used when stored and nonzero; this gives the same count into_header
    // settles on.
    const uint64_t count = builder.raw.has_large_file && builder.raw.number_of_point_records_64 != 0
                               ? builder.raw.number_of_point_records_64
                               : builder.raw.number_of_point_records;
    const uint64_t room = evlr_start - offset_to_points;
    // Dividing instead of multiplying count by len keeps the test free of overflow; points that
    // overrun the room leave no padding.
    if (count > room / len) return {};
    // With room 1000, len 20 and count 45, the gap is 1000 - 900 = 100 bytes.
    const uint64_t gap = room - count * len;
    if (gap == 0 || gap > kMaxPointPadding) return {};
    builder.point_padding.resize(static_cast<size_t>(gap));
    // The gap lies directly before the first EVLR, so it is read backward from evlr_start.
    if (auto s = in.seek(evlr_start - gap); !s) return unexpected(io_error(std::move(s).error()));
    if (auto s = in.read_exact(builder.point_padding.data(), builder.point_padding.size()); !s)
        return unexpected(io_error(std::move(s).error()));
    return {};
}

}  // namespace

Expected<Container, ContainerError> read_container(io::FileReader& in, uint64_t file_size) {
    auto raw = RawHeader::read_from(in);
    if (!raw) return unexpected(format_error(std::move(raw).error()));
    const uint64_t header_size = raw->header_size;
    const uint32_t vlr_count = raw->number_of_variable_length_records;
    // EVLRs are read only when a 1.4-style header states both a nonzero start and a nonzero count.
    const bool has_evlrs = raw->has_evlr && raw->start_of_first_evlr != 0 && raw->number_of_evlrs != 0;
    const uint64_t evlr_start = raw->start_of_first_evlr;
    const uint32_t evlr_count = raw->number_of_evlrs;

    Container out;
    out.offset_to_points = raw->offset_to_point_data;
    // The values needed later were copied out above, because raw is moved into the builder here.
    auto builder = Builder::from_raw(std::move(*raw));
    if (!builder) return unexpected(format_error(std::move(builder).error()));
    if (auto r = read_vlrs(in, file_size, header_size, vlr_count, out.offset_to_points, *builder, out); !r)
        return unexpected(std::move(r).error());
    if (has_evlrs) {
        out.evlr_start = evlr_start;
        if (auto r = read_evlrs(in, file_size, evlr_start, evlr_count, *builder, out); !r)
            return unexpected(std::move(r).error());
        // Point padding is measured up to evlr_start, so it is sought only when EVLRs exist.
        if (auto r = read_point_padding(in, out.offset_to_points, evlr_start, *builder); !r)
            return unexpected(std::move(r).error());
    }
    auto header = std::move(*builder).into_header();
    if (!header) return unexpected(format_error(std::move(header).error()));
    out.header = std::move(*header);
    return out;
}

}  // namespace tevo::las
