/*
 * Writes LAS or LAZ files, compressing only when the path ends in ".laz" in any case. create
 * validates and writes the header and VLRs up front with zeroed counts. Each write_point or
 * write_raw then places one record in Impl's buffer and updates the point counts and bounding box.
 * Full buffers go to the file directly, or record by record through the LAZ writer. close, or the
 * destructor, flushes the rest, writes the EVLRs after the points and seeks back to rewrite the
 * header with the final counts, bounds and EVLR offset.
 */
#include "tevo/las/writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "tevo/common/bytes.hpp"
#include "tevo/common/io.hpp"
#include "tevo/common/text.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::las {

namespace {

constexpr size_t kRecordBufferSize = size_t{1} << 20;

bool is_laszip_record(const Vlr& v) {
    return v.record_id == laz::kLazVlrRecordId && text::equals_ascii_lower(v.user_id, laz::kLazVlrUserId);
}

bool ends_with_laz(const std::string& path) {
    return path.size() >= 4 && text::equals_ascii_lower(std::string_view(path).substr(path.size() - 4), ".laz");
}

// Returns an inverted box: every coordinate lies below its max and above its min.
Bounds empty_bounds() {
    constexpr double big = std::numeric_limits<double>::max();
    return Bounds{{big, big, big}, {-big, -big, -big}};
}

}  // namespace

struct Writer::Impl {
    io::FileWriter file;
    Header header;
    // Records not yet written. `used` is the number of bytes filled and stays a multiple of
    // record_len.
    std::vector<uint8_t> buf;
    size_t used = 0;
    size_t record_len = 0;
    bool closed = false;
    std::optional<laz::LazRecordWriter> laz;  // LAZ output

    explicit Impl(io::FileWriter f) : file(std::move(f)) {}

    // LAZ records go to the compressor one at a time, stopping at the first failure. The buffer
    // counts as emptied even when a write fails.
    Status flush_records() {
        if (used == 0) return {};
        Status s;
        if (laz) {
            for (size_t at = 0; at < used && s; at += record_len) s = laz->write(buf.data() + at);
        } else {
            s = file.write(buf.data(), used);
        }
        used = 0;
        return s;
    }

    // commit keeps at least record_len bytes free past `used`, so the slot always holds one whole
    // record.
    uint8_t* slot() { return buf.data() + used; }

    // Counts a stored record. The box takes the stored coordinates, so that it
    // holds exactly what a reader of the file will see.
    void count(const uint8_t* rec, uint8_t return_number) {
        Header& h = header;
        ++h.number_of_points;
        // A return number of 0, or one above 15, counts toward the total but toward no per-return
        // slot.
        if (return_number >= 1 && return_number <= 15) ++h.number_of_points_by_return[return_number - 1];
        h.bounds.grow(h.transforms.x.direct(bytes::load<int32_t>(rec)),
                      h.transforms.y.direct(bytes::load<int32_t>(rec + 4)),
                      h.transforms.z.direct(bytes::load<int32_t>(rec + 8)));
    }

    Status commit() {
        used += record_len;
        // Flushing as soon as less than one record fits keeps slot() in bounds.
        if (buf.size() - used < record_len) return flush_records();
        return {};
    }

    Status finish() {
        if (auto s = flush_records(); !s) return s;
        if (laz) {
            // The extended records follow the chunk table.
            if (auto s = laz->finish(); !s) return s;
        } else if (!header.point_padding.empty()) {
            if (auto s = file.write(header.point_padding.data(), header.point_padding.size()); !s) return s;
        }
        // EVLRs start right after the point data (and its padding or LAZ data), so their offset is
        // taken before they are written.
        const uint64_t evlr_start = file.tell();
        for (const auto& v : header.evlrs) {
            auto b = v.to_bytes(true);
            if (!b) return unexpected(std::move(b).error());
            if (auto s = file.write(b->data(), b->size()); !s) return s;
        }
        // With no points, the box would still be the inverted one from create, so a default Bounds
        // replaces it.
        if (header.number_of_points == 0) header.bounds = Bounds{};
        auto raw = header.into_raw();
        if (!raw) return unexpected(std::move(raw).error());
        if (!header.evlrs.empty()) raw->start_of_first_evlr = evlr_start;
        const auto block = raw->to_bytes();
        // The header written by create held provisional counts; it is rewritten in place now that
        // the counts, bounds and EVLR offset are final.
        if (auto s = file.seek(0); !s) return s;
        if (auto s = file.write(block.data(), block.size()); !s) return s;
        return file.close();
    }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
// Closing here discards any error, so callers who need the error call close themselves. impl_ is
// null in a moved-from writer.
Writer::~Writer() {
    if (impl_ && !impl_->closed) (void)close();
}

Expected<Writer, std::string> Writer::create(const std::string& path, Header header, WriterOptions options) {
    const bool compress = ends_with_laz(path);
    header.point_format.is_compressed = compress;
    // A LASzip record read from an input describes that input's data, never ours.
    std::erase_if(header.vlrs, is_laszip_record);
    std::erase_if(header.evlrs, is_laszip_record);
    std::optional<laz::LazVlr> laz_vlr;
    if (compress) {
        auto number = header.point_format.to_u8();
        if (!number) return unexpected(std::move(number).error());
        // The compressor's item list follows from the format number and its extra-byte count. A
        // chunk size of 0 asks for variable-size chunks.
        laz_vlr = laz::LazVlr::from_items(laz::items_for_format(*number, header.point_format.extra_bytes));
        laz_vlr->chunk_size = options.chunk_size == 0 ? laz::kVariableChunkSize : options.chunk_size;
        header.vlrs.push_back(
            Vlr{laz::kLazVlrUserId, laz::kLazVlrRecordId, laz::kLazVlrDescription, laz_vlr->serialize()});
    }
    // Counts and bounds are built from the records actually written, whatever the incoming header
    // claimed.
    header.number_of_points = 0;
    header.number_of_points_by_return = {};
    header.bounds = empty_bounds();

    // Everything that can refuse the header is checked before the file exists.
    auto raw = header.into_raw();
    if (!raw) return unexpected(std::move(raw).error());
    std::vector<uint8_t> front = raw->to_bytes();
    for (const auto& v : header.vlrs) {
        auto b = v.to_bytes(false);
        if (!b) return unexpected(std::move(b).error());
        front.insert(front.end(), b->begin(), b->end());
    }
    front.insert(front.end(), header.vlr_padding.begin(), header.vlr_padding.end());
    // EVLRs are written only at close. Encoding them here makes a bad one fail before the file
    // exists; the bytes are then discarded.
    for (const auto& v : header.evlrs) {
        auto b = v.to_bytes(true);
        if (!b) return unexpected(std::move(b).error());
    }

    auto file = options.create_new ? io::FileWriter::create_new(path) : io::FileWriter::create(path);
    if (!file) return unexpected(std::move(file).error());
    // A file this call made anew is its own to remove when the writer cannot
    // be finished setting up (a full disk, no memory): nobody else knows of it.
    struct RemoveUnlessKept {
        const std::string* path;
        bool keep = false;
        ~RemoveUnlessKept() {
            if (path != nullptr && !keep) ::unlink(path->c_str());
        }
    } made{options.create_new ? &path : nullptr};
    if (auto s = file->write(front.data(), front.size()); !s) return unexpected(std::move(s).error());

    auto impl = std::make_unique<Impl>(std::move(*file));
    if (laz_vlr) {
        auto w = laz::LazRecordWriter::create(impl->file, *laz_vlr);
        if (!w) return unexpected(std::move(w).error());
        impl->laz.emplace(std::move(*w));
    }
    impl->header = std::move(header);
    impl->record_len = impl->header.point_format.len();
    // The buffer holds at least two records, so even a record larger than the default size fits
    // alongside commit's check.
    impl->buf.resize(std::max(kRecordBufferSize, impl->record_len * size_t{2}));
    // From here the file belongs to the Writer and is no longer removed on failure.
    made.keep = true;
    return Writer(std::move(impl));
}

Status Writer::write_point(const Point& p) {
    Impl& w = *impl_;
    if (w.closed) return unexpected(std::string("the writer is closed"));
    uint8_t* rec = w.slot();
    // The record is encoded straight into the buffer. On failure `used` is not advanced, so the
    // next point overwrites the half-written slot.
    if (auto s = w.header.encode_record(p, rec); !s) return s;
    w.count(rec, p.return_number);
    return w.commit();
}

Status Writer::write_raw(const uint8_t* record) {
    Impl& w = *impl_;
    if (w.closed) return unexpected(std::string("the writer is closed"));
    std::memcpy(w.slot(), record, w.record_len);
    // Byte 14 holds the return number in its low 4 bits in extended formats and its low 3 bits in
    // legacy ones, as encode_point packs it. `record` must be a full record in this file's format.
    const uint8_t returns = record[14];
    w.count(record, w.header.point_format.is_extended ? returns & 15 : returns & 7);
    return w.commit();
}

Status Writer::end_chunk() {
    Impl& w = *impl_;
    if (w.closed) return unexpected(std::string("the writer is closed"));
    // Uncompressed output has no chunks, so this does nothing.
    if (!w.laz) return {};
    // Buffered records must reach the compressor before the chunk is closed, or they would land in
    // the next chunk.
    if (auto s = w.flush_records(); !s) return s;
    return w.laz->finish_chunk();
}

Status Writer::close() {
    Impl& w = *impl_;
    if (w.closed) return {};
    // The writer is marked closed before finishing, so a failed finish is not retried by a later
    // close or by the destructor.
    w.closed = true;
    return w.finish();
}

const Header& Writer::header() const { return impl_->header; }

}  // namespace tevo::las
