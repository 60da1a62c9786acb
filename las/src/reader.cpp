#include "tevo/las/reader.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "tevo/common/bytes.hpp"
#include "tevo/common/io.hpp"
#include "tevo/las/container.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::las {

namespace {

// Points are decoded straight out of one large buffer: far fewer copies and
// system calls than going record by record through the 8 KiB file buffer.
constexpr size_t kPointBufferSize = size_t{1} << 20;

}  // namespace

struct Reader::Impl {
    io::FileReader file;
    Header header;
    uint64_t data_start = 0;
    uint64_t data_end = 0;  // first byte past the point data the file can hold
    uint64_t total = 0;
    size_t record_len = 0;
    uint64_t records_read = 0;
    uint64_t position = 0;  // file position of buf[tail]
    bool exhausted = false;
    std::vector<uint8_t> buf;
    size_t head = 0, tail = 0;
    std::string error;
    // LAZ input.
    std::shared_ptr<const io::PositionalFile> laz_file;
    std::optional<laz::LazVlr> laz_vlr;
    std::optional<laz::LazRecordReader> laz;
    unsigned threads = 1;
    laz::DecodeScope scope = laz::DecodeScope::AllFields;

    explicit Impl(io::FileReader f) : file(std::move(f)) {}

    Status start_laz() {
        laz.reset();  // its decoding threads end before new ones start
        auto r = laz::LazRecordReader::open(laz_file, data_start, *laz_vlr, total, threads, scope, data_end);
        if (!r) return unexpected(std::move(r).error());
        laz.emplace(std::move(*r));
        return {};
    }

    // Makes at least `need` bytes available in buf[head, tail) when the file
    // holds them; false otherwise (error set).
    bool fill(size_t need) {
        if (tail - head >= need) return true;
        if (head > 0) {
            std::memmove(buf.data(), buf.data() + head, tail - head);
            tail -= head;
            head = 0;
        }
        const uint64_t left_in_data = data_end > position ? data_end - position : 0;
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size() - tail, left_in_data));
        while (want > 0 && tail - head < need) {
            auto got = file.read_some(buf.data() + tail, want);
            if (!got) {
                error = std::move(got).error();
                return false;
            }
            if (*got == 0) break;
            tail += *got;
            position += *got;
            want -= *got;
        }
        if (tail - head >= need) return true;
        error = io::kUnexpectedEof;
        return false;
    }

    // The next record's bytes, or nullptr with the status to report.
    const uint8_t* next(ReadStatus& status) {
        if (exhausted || records_read >= total) {
            // The decoded chunks and the decoding threads are not needed any more.
            laz.reset();
            status = ReadStatus::End;
            return nullptr;
        }
        ++records_read;
        if (laz) {
            if (const uint8_t* rec = laz->next(error)) {
                status = ReadStatus::Point;
                return rec;
            }
            // Once the LAZ reader can find no further chunk, every later
            // record would fail the same way: reading ends there.
            if (laz->exhausted()) exhausted = true;
            status = ReadStatus::Error;
            return nullptr;
        }
        if (!fill(record_len)) {
            // Nothing more can come from this file: this record fails, then the end.
            exhausted = true;
            status = ReadStatus::Error;
            return nullptr;
        }
        const uint8_t* rec = buf.data() + head;
        head += record_len;
        status = ReadStatus::Point;
        return rec;
    }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Expected<Reader, std::string> Reader::open(const std::string& path) { return open(path, ReadOptions{}); }

Expected<Reader, std::string> Reader::open(const std::string& path, const ReadOptions& options) {
    auto file = io::FileReader::open(path);
    if (!file) return unexpected(std::move(file).error());
    auto size = file->size();
    if (!size) return unexpected(std::move(size).error());
    const uint64_t file_size = *size;

    auto container = read_container(*file, file_size);
    if (!container) return unexpected(std::move(container).error().text);
    const uint64_t offset_to_points = container->offset_to_points;
    const std::optional<uint64_t> evlr_start = container->evlr_start;
    Header* header = &container->header;

    std::optional<laz::LazVlr> laz_vlr;
    if (header->point_format.is_compressed) {
        const Vlr* record = header->find_laszip_vlr();
        if (!record) return unexpected(std::string("the point data is compressed but the LASzip record is missing"));
        auto parsed = laz::LazVlr::parse(record->data);
        if (!parsed) return unexpected(std::move(parsed).error());
        if (parsed->record_size() != header->point_format.len())
            return unexpected(fmt::format("the LASzip items describe records of {} bytes, the header {} bytes",
                                          parsed->record_size(), header->point_format.len()));
        laz_vlr = std::move(*parsed);
    }

    auto impl = std::make_unique<Impl>(std::move(*file));
    impl->header = std::move(*header);
    impl->data_start = offset_to_points;
    impl->data_end = file_size;
    // Records that the header announces beyond the point data must not be read
    // out of the extended records behind it.
    if (evlr_start && *evlr_start >= offset_to_points) impl->data_end = std::min(file_size, *evlr_start);
    impl->total = impl->header.number_of_points;
    impl->record_len = impl->header.point_format.len();
    if (laz_vlr) {
        auto positional = io::PositionalFile::open(path);
        if (!positional) return unexpected(std::move(positional).error());
        impl->laz_file = std::move(*positional);
        impl->laz_vlr = std::move(laz_vlr);
        impl->threads = options.threads;
        if (options.coordinates_only) impl->scope = laz::DecodeScope::CoordinatesOnly;
    } else {
        impl->buf.resize(std::max(kPointBufferSize, impl->record_len * size_t{4}));
    }
    Reader r(std::move(impl));
    if (auto s = r.rewind(); !s) return unexpected(std::move(s).error());
    return r;
}

const Header& Reader::header() const { return impl_->header; }

ReadStatus Reader::read_into(Point& out) {
    ReadStatus st;
    const uint8_t* rec = impl_->next(st);
    if (rec) impl_->header.decode_record(rec, out);
    return st;
}

ReadStatus Reader::read_raw(uint8_t* record) {
    ReadStatus st;
    const uint8_t* rec = impl_->next(st);
    if (rec) std::memcpy(record, rec, impl_->record_len);
    return st;
}

ReadStatus Reader::read_record(const uint8_t*& record) {
    ReadStatus st;
    record = impl_->next(st);
    return st;
}

const std::string& Reader::error() const { return impl_->error; }

std::optional<Expected<Point, std::string>> Reader::read_point() {
    Point p;
    switch (read_into(p)) {
        case ReadStatus::Point: return Expected<Point, std::string>(std::move(p));
        case ReadStatus::Error: return Expected<Point, std::string>(unexpected(impl_->error));
        case ReadStatus::End: break;
    }
    return std::nullopt;
}

unsigned Reader::decode_threads() const { return impl_->laz ? impl_->laz->decode_threads() : 0; }

uint64_t Reader::records_read() const { return impl_->records_read; }

Status Reader::rewind() {
    if (impl_->laz_vlr) {
        impl_->records_read = 0;
        impl_->exhausted = false;
        impl_->error.clear();
        return impl_->start_laz();
    }
    if (auto s = impl_->file.seek(impl_->data_start); !s) return s;
    impl_->position = impl_->data_start;
    impl_->head = impl_->tail = 0;
    impl_->records_read = 0;
    impl_->exhausted = false;
    impl_->error.clear();
    return {};
}

}  // namespace tevo::las
