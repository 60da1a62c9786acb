#include "tevo/convert/conversion.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "tevo/common/bytes.hpp"
#include "tevo/common/io.hpp"
#include "tevo/common/numfmt.hpp"
#include "tevo/convert/paths.hpp"
#include "tevo/convert/validation.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/copc/writer.hpp"
#include "tevo/las/writer.hpp"
#include "tevo/pipeline/cancel_flags.hpp"
#include "tevo/pipeline/copc_write.hpp"
#include "tevo/pipeline/files.hpp"
#include "tevo/pipeline/progress.hpp"

namespace tevo::convert {

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr const char* kNoValidPoints = "File contains no valid points";
constexpr const char* kReadError = "read error";
constexpr const char* kTransformError = "transform error";

// The warning of a pass that left points out.
std::string skipped_warning(uint64_t n, const char* cause) {
    return fmt::format("Warning: {} points skipped ({})", n, cause);
}

void emit_converting(const ConversionJob& job, uint32_t percent, uint64_t processed, uint64_t total,
                     std::string message) {
    pipeline::emit_conversion_progress(job.app, job.event_file, percent, processed, total, "converting",
                                       std::move(message));
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

// Output and temporary paths being written by running conversions. A second
// run that would write one of them is refused: the two would overwrite each
// other's files.
class ActiveOutputs {
public:
    class Claim {
    public:
        Claim(ActiveOutputs& owner, std::vector<std::string> keys) : owner_(&owner), keys_(std::move(keys)) {}
        Claim(Claim&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), keys_(std::move(o.keys_)) {}
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        Claim& operator=(Claim&&) = delete;
        ~Claim() {
            if (owner_ == nullptr) return;
            std::lock_guard lock(owner_->mutex_);
            for (const auto& k : keys_) owner_->keys_.erase(k);
        }

    private:
        ActiveOutputs* owner_;
        std::vector<std::string> keys_;
    };

    std::optional<Claim> claim(std::vector<std::string> keys) {
        std::lock_guard lock(mutex_);
        for (const auto& k : keys)
            if (keys_.count(k)) return std::nullopt;
        for (const auto& k : keys) keys_.insert(k);
        return std::optional<Claim>(std::in_place, *this, std::move(keys));
    }

private:
    std::mutex mutex_;
    std::set<std::string> keys_;
};

ActiveOutputs& active_outputs() {
    static ActiveOutputs outputs;
    return outputs;
}

// The temporary LAZ file of a run, removed when the run leaves, whatever way.
// Whatever was at its path before is unlinked, never written through: a link
// there, symbolic or hard, leaves the file it names untouched.
class TempFile {
public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (created_) remove_quietly(path_);
    }
    const std::string& path() const { return path_; }

    // The LAS/LAZ writer on a new file at the path, created exclusively.
    Expected<las::Writer, std::string> create_writer(las::Header header) {
        remove_quietly(path_);
        auto writer = las::Writer::create(path_, std::move(header), las::WriterOptions{.create_new = true});
        created_ = writer.has_value();
        return writer;
    }

private:
    std::string path_;
    bool created_ = false;
};

pipeline::RunResult fail(std::string text) { return unexpected(std::move(text)); }

// What a write or copy pass did: records read without error, points written.
struct PassCounts {
    uint64_t read = 0;
    uint64_t written = 0;
};

// Writes every readable record through `write` (which may transform or drop
// it); cancel and write failures end it. The write or copy pass.
template <class WriteFn>
Expected<PassCounts, std::string> write_pass(pipeline::RecordSource& source, const ConversionJob& job,
                                             WriteFn&& write) {
    las::Point p;
    PassCounts counts;
    for (;;) {
        const pipeline::Pull got = source.pull(p);
        if (got == pipeline::Pull::End) return counts;
        if (pipeline::is_conversion_cancelled(job.cancel_key)) return unexpected(std::string(kConversionCancelled));
        if (got == pipeline::Pull::Error) continue;
        ++counts.read;
        auto w = write(p, counts.written);
        if (!w) return unexpected(std::move(w).error());
    }
}

// The copy pass over stored records: each readable record is written as it
// was read; cancel and write failures end it.
Expected<PassCounts, std::string> copy_records(pipeline::RecordSource& source, const ConversionJob& job,
                                               las::Writer& writer) {
    PassCounts counts;
    for (;;) {
        const uint8_t* record = nullptr;
        const pipeline::Pull got = source.pull_record(record);
        if (got == pipeline::Pull::End) return counts;
        if (pipeline::is_conversion_cancelled(job.cancel_key)) return unexpected(std::string(kConversionCancelled));
        if (got == pipeline::Pull::Error) continue;
        ++counts.read;
        if (auto s = writer.write_raw(record); !s)
            return unexpected(fmt::format("Failed to write point: {}", s.error()));
        ++counts.written;
    }
}

// The header of the reprojected temporary file: the input's, with scale
// 0.001 (x and y of a geographic target: 1e-7 degrees) and whole-unit
// offsets at the scan's minima, and only the target's coordinate-system
// record.
Expected<las::Header, std::string> reprojection_header(const las::Header& input, const ReprojectedScan& scan,
                                                       const std::optional<std::string>& wkt, bool geographic) {
    std::optional<las::Vlr> wkt_vlr;
    if (wkt) {
        auto v = make_wkt_vlr(*wkt);
        if (!v) return unexpected(std::move(v).error());
        wkt_vlr = std::move(*v);
    }
    auto raw = input.into_raw();
    if (!raw) return unexpected(std::move(raw).error());
    auto builder = las::Builder::from_raw(std::move(*raw));
    if (!builder) return unexpected(std::move(builder).error());
    builder->point_format = input.point_format;
    builder->vlrs = input.vlrs;
    builder->evlrs = input.evlrs;
    // A thousandth of a degree is about a hundred metres on the ground.
    const double horizontal = geographic ? kReprojectedAngleScale : kReprojectedScale;
    builder->raw.x_scale_factor = horizontal;
    builder->raw.y_scale_factor = horizontal;
    builder->raw.z_scale_factor = kReprojectedScale;
    builder->raw.x_offset = std::floor(scan.min_x);
    builder->raw.y_offset = std::floor(scan.min_y);
    builder->raw.z_offset = std::floor(scan.min_z);
    strip_crs_vlrs(builder->vlrs);
    strip_crs_vlrs(builder->evlrs);
    if (wkt_vlr) builder->vlrs.push_back(std::move(*wkt_vlr));
    auto built = std::move(*builder).into_header();
    if (!built) return unexpected(std::move(built).error());
    return std::move(*built);
}

// Finishes a temporary file and hands it to the COPC step.
pipeline::RunResult copc_from_temp(const ConversionJob& job, const TempFile& temp, uint64_t total) {
    auto reread = open_las_reader(temp.path());
    if (!reread) return fail(fmt::format("Failed to read temp: {}", reread.error()));
    las::Header header = reread->header();
    { auto released = std::move(*reread); }
    return write_copc_and_verify(temp.path(), std::move(header), total, job.output_path, job.output_text, job.app,
                                 job.event_file, job.cancel_key);
}

pipeline::RunResult reprojection_path(const ConversionJob& job, las::Reader& first, const las::Header& header,
                                      const CrsDecision& decision, uint64_t total) {
    auto from = projection_for_epsg(*decision.source_epsg);
    if (!from) return fail(std::move(from).error());
    auto to = projection_for_epsg(*decision.target_epsg);
    if (!to) return fail(std::move(to).error());

    emit_converting(job, 2, 0, total, "Scanning reprojected bounds...");
    pipeline::ReaderSource first_source(first);
    auto scan = scan_reprojected_bounds(first_source, job, total, *from, *to);
    if (!scan) return fail(std::move(scan).error());
    const uint64_t read = scan->valid + scan->failed;
    if (read == 0) return fail(kNoValidPoints);
    if (read < total) emit_converting(job, 12, 0, 0, skipped_warning(total - read, kReadError));
    if (scan->valid == 0) return fail("No valid points after reprojection");

    emit_converting(job, 13, 0, scan->valid, "Reprojecting points...");
    const std::string temp_path = temp_path_for(job.output_path);
    auto temp_header = reprojection_header(header, *scan, decision.wkt, to->is_geographic());
    if (!temp_header) return fail(std::move(temp_header).error());

    auto reader = open_las_reader(job.input_path);
    if (!reader) return fail(fmt::format("Failed to reopen input: {}", reader.error()));
    TempFile temp(temp_path);
    const las::Transforms grid = temp_header->transforms;
    auto writer = temp.create_writer(std::move(*temp_header));
    if (!writer) return fail(fmt::format("Failed to create temp file: {}", writer.error()));

    const uint64_t step = pass_step(total);
    const uint64_t valid = scan->valid;
    uint64_t last_emit = 0;
    pipeline::ReaderSource source(*reader);
    auto written = write_pass(source, job, [&](las::Point& p, uint64_t& count) -> Status {
        auto moved = transform_point(*from, *to, p.x, p.y, p.z);
        if (!moved) return {};  // dropped; the scan counted it
        // The point is put on the file's 0.001 grid before it is written, so
        // that the bounds the writer records are those of the stored values:
        // a point rounded past recorded bounds would fall outside the COPC
        // root cube and be dropped.
        auto sx = grid.x.inverse(moved->x);
        auto sy = grid.y.inverse(moved->y);
        auto sz = grid.z.inverse(moved->z);
        for (const auto* stored : {&sx, &sy, &sz})
            if (!*stored) return unexpected(fmt::format("Failed to write point: {}", stored->error()));
        p.x = grid.x.direct(*sx);
        p.y = grid.y.direct(*sy);
        p.z = grid.z.direct(*sz);
        if (auto s = writer->write_point(p); !s) return unexpected(fmt::format("Failed to write point: {}", s.error()));
        ++count;
        if (count - last_emit >= step) {
            last_emit = count;
            emit_converting(job, pipeline::progress_percent(count, valid, 13, 80, 93), count, valid,
                            "Reprojecting points...");
        }
        return {};
    });
    if (!written) return fail(std::move(written).error());
    if (auto s = writer->close(); !s) return fail(fmt::format("Failed to close temp file: {}", s.error()));
    { auto released = std::move(*writer); }
    { auto released = std::move(*reader); }

    if (scan->failed > 0) emit_converting(job, 93, 0, 0, skipped_warning(scan->failed, kTransformError));
    // Damage the scan could not see (it decodes no more than coordinates).
    if (written->read < read) emit_converting(job, 93, 0, 0, skipped_warning(read - written->read, kReadError));
    return copc_from_temp(job, temp, written->written);
}

pipeline::RunResult bounds_path(const ConversionJob& job, las::Reader& first, const las::Header& header,
                                const CrsDecision& decision, uint64_t total) {
    emit_converting(job, 2, 0, total, "Scanning bounds...");
    pipeline::ReaderSource first_source(first);
    auto scan = scan_bounds(first_source, job, total);
    if (!scan) return fail(std::move(scan).error());
    if (scan->count == 0) return fail(kNoValidPoints);
    if (scan->count < total) emit_converting(job, 12, 0, 0, skipped_warning(total - scan->count, kReadError));

    const bool agree = bounds_agree(*scan, header);
    if (agree && !decision.wkt) {
        return write_copc_and_verify(job.input_path, header, scan->count, job.output_path, job.output_text, job.app,
                                     job.event_file, job.cancel_key);
    }

    emit_converting(job, 13, 0, scan->count, agree ? "Updating CRS metadata..." : "Fixing bounds...");
    const std::string temp_path = temp_path_for(job.output_path);
    las::Header rewrite_header = header;
    if (decision.wkt) {
        auto h = header_with_wkt(header, *decision.wkt);
        if (!h) return fail(std::move(h).error());
        rewrite_header = std::move(*h);
    }

    auto reader = open_las_reader(job.input_path);
    if (!reader) return fail(fmt::format("Failed to reopen input: {}", reader.error()));
    TempFile temp(temp_path);
    auto writer = temp.create_writer(std::move(rewrite_header));
    if (!writer) return fail(fmt::format("Failed to create temp file: {}", writer.error()));

    pipeline::ReaderSource source(*reader);
    // The temporary file stores points as the input does (same format and
    // transforms, whatever records the header gained): the stored records are
    // copied as they are, which writes the same bytes without decoding them.
    const bool same_records = writer->header().point_format == reader->header().point_format &&
                              writer->header().transforms == reader->header().transforms;
    auto copied = same_records ? copy_records(source, job, *writer)
                               : write_pass(source, job, [&](const las::Point& p, uint64_t& count) -> Status {
                                     if (auto s = writer->write_point(p); !s)
                                         return unexpected(fmt::format("Failed to write point: {}", s.error()));
                                     ++count;
                                     return {};
                                 });
    if (!copied) return fail(std::move(copied).error());
    if (auto s = writer->close(); !s) return fail(fmt::format("Failed to close temp file: {}", s.error()));
    { auto released = std::move(*writer); }
    { auto released = std::move(*reader); }
    return copc_from_temp(job, temp, scan->count);
}

}  // namespace

BoundsScan::BoundsScan()
    : min_x(kLargest), min_y(kLargest), min_z(kLargest), max_x(-kLargest), max_y(-kLargest), max_z(-kLargest) {}

ReprojectedScan::ReprojectedScan() : min_x(kLargest), min_y(kLargest), min_z(kLargest) {}

uint64_t pass_step(uint64_t total) { return std::max<uint64_t>(total / 100, 1000); }

Expected<BoundsScan, std::string> scan_bounds(pipeline::RecordSource& source, const ConversionJob& job,
                                              uint64_t total) {
    BoundsScan scan;
    const uint64_t step = pass_step(total);
    uint64_t last_emit = 0;
    las::Point p;
    // Only the coordinates count: from stored records they are read straight
    // out of the record, as the reader would give them, without the rest of
    // the point.
    const las::Header* header = source.record_header();
    for (;;) {
        pipeline::Pull got;
        if (header != nullptr) {
            const uint8_t* record = nullptr;
            got = source.pull_record(record);
            if (got == pipeline::Pull::Point) {
                const las::Transforms& t = header->transforms;
                p.x = t.x.direct(bytes::load<int32_t>(record));
                p.y = t.y.direct(bytes::load<int32_t>(record + 4));
                p.z = t.z.direct(bytes::load<int32_t>(record + 8));
            }
        } else {
            got = source.pull(p);
        }
        if (got == pipeline::Pull::End) return scan;
        if (pipeline::is_conversion_cancelled(job.cancel_key)) return unexpected(std::string(kConversionCancelled));
        if (got == pipeline::Pull::Error) continue;
        ++scan.count;
        // fmin/fmax ignore a NaN operand, so NaN coordinates never enter the bounds.
        scan.min_x = std::fmin(scan.min_x, p.x);
        scan.min_y = std::fmin(scan.min_y, p.y);
        scan.min_z = std::fmin(scan.min_z, p.z);
        scan.max_x = std::fmax(scan.max_x, p.x);
        scan.max_y = std::fmax(scan.max_y, p.y);
        scan.max_z = std::fmax(scan.max_z, p.z);
        if (scan.count - last_emit >= step) {
            last_emit = scan.count;
            emit_converting(job, pipeline::progress_percent(scan.count, total, 2, 10, 12), scan.count, total,
                            "Scanning bounds...");
        }
    }
}

Expected<ReprojectedScan, std::string> scan_reprojected_bounds(pipeline::RecordSource& source, const ConversionJob& job,
                                                               uint64_t total, const crs::Projection& from,
                                                               const crs::Projection& to) {
    ReprojectedScan scan;
    const uint64_t step = pass_step(total);
    uint64_t last_emit = 0;
    las::Point p;
    for (;;) {
        const pipeline::Pull got = source.pull(p);
        if (got == pipeline::Pull::End) return scan;
        if (pipeline::is_conversion_cancelled(job.cancel_key)) return unexpected(std::string(kConversionCancelled));
        if (got == pipeline::Pull::Error) continue;
        if (auto moved = transform_point(from, to, p.x, p.y, p.z)) {
            ++scan.valid;
            scan.min_x = std::fmin(scan.min_x, moved->x);
            scan.min_y = std::fmin(scan.min_y, moved->y);
            scan.min_z = std::fmin(scan.min_z, moved->z);
        } else {
            ++scan.failed;
        }
        const uint64_t n = scan.valid + scan.failed;
        if (n - last_emit >= step) {
            last_emit = n;
            emit_converting(job, pipeline::progress_percent(n, total, 2, 10, 12), n, total,
                            "Scanning reprojected bounds...");
        }
    }
}

bool bounds_agree(const BoundsScan& scan, const las::Header& header) {
    const auto& b = header.bounds;
    const double t = kHeaderBoundTolerance;
    return scan.min_x >= b.min.x - t && scan.min_y >= b.min.y - t && scan.min_z >= b.min.z - t &&
           scan.max_x <= b.max.x + t && scan.max_y <= b.max.y + t && scan.max_z <= b.max.z + t;
}

uint64_t estimated_memory_mb(uint64_t total) {
    const double mb = std::ceil((static_cast<double>(total) * 46.0) * std::ldexp(1.0, -20));
    if (!(mb > 0)) return 0;
    if (mb >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(mb);
}

std::optional<std::string> memory_warning(uint64_t total) {
    const uint64_t est_mb = estimated_memory_mb(total);
    if (est_mb <= 1024) return std::nullopt;
    return fmt::format("Large file: ~{} GB RAM needed for optimal LOD. Processing...",
                       numfmt::fixed(static_cast<double>(est_mb) / 1024.0, 1));
}

pipeline::RunResult write_copc_and_verify(const std::string& source_path, las::Header header, uint64_t total,
                                          const std::string& output_path, const std::string& output_text,
                                          const app::AppHandlePtr& app, const std::string& event_file,
                                          const std::string& cancel_key) {
    auto emit = [&](uint32_t percent, uint64_t processed, uint64_t all, std::string message) {
        pipeline::emit_conversion_progress(app, event_file, percent, processed, all, "converting", std::move(message));
    };

    // The finished file replaces whatever is at the output path: never the file being read.
    if (pipeline::same_existing_file(source_path, output_path))
        return fail(fmt::format("Output path names the file being read: {}", output_text));

    auto reader = open_las_reader(source_path);
    if (!reader) return fail(fmt::format("Failed to open file: {}", reader.error()));

    emit(15, 0, total, "Writing COPC...");
    if (auto warning = memory_warning(total)) emit(15, 0, total, std::move(*warning));

    pipeline::ReaderSource source(*reader);
    pipeline::ConversionFeed feed{app, cancel_key, event_file, source};
    auto buffer = pipeline::PointShuffleBuffer::for_conversion(feed, total);

    // The file is written and verified under a name of its own and moved
    // onto the output path only at the end: a run that fails or is cancelled
    // leaves whatever was there before.
    auto writer = copc::CopcWriter::create(output_path, std::move(header));
    if (!writer)
        return fail(fmt::format("Failed to create output file: {}", copc::describe_copc_error(writer.error())));
    // A cancel once every point is placed stops close at its next node.
    std::atomic<bool> cancelled_in_close{false};
    writer->set_cancel_check([&cancelled_in_close, &cancel_key] {
        if (pipeline::is_conversion_cancelled(cancel_key)) cancelled_in_close = true;
        return cancelled_in_close.load();
    });

    auto written = writer->write(*buffer, static_cast<int32_t>(static_cast<uint32_t>(total)));
    const uint64_t handed_out = buffer->count();
    buffer.reset();
    if (feed.cancelled || cancelled_in_close) {
        // What was written holds only the points read before the cancel: it
        // must not pass for a finished conversion.
        writer->release();
        return fail(kConversionCancelled);
    }
    if (!written && written.error().kind == copc::CopcErrorKind::EmptyCopcFile) {
        // Every record the passes before found readable failed here.
        writer->release();
        return fail(kNoValidPoints);
    }
    bool bounds_warning = false;
    if (!written) {
        bounds_warning = pipeline::skipped_points_outside_bounds(written.error());
        if (!bounds_warning) {
            writer->release();
            return fail(fmt::format("Conversion failed: {}", copc::describe_copc_error(written.error())));
        }
    }
    // Damage the passes before could not see (the scan decodes no more than
    // coordinates).
    if (handed_out < total) emit(95, 0, 0, skipped_warning(total - handed_out, kReadError));
    if (bounds_warning) emit(96, 0, 0, "Warning: some boundary points were skipped (float precision)");

    const std::string written_path = writer->file_path();
    {
        auto file = io::FileReader::open(written_path);
        if (!file) return fail(fmt::format("Cannot open output for verify: {}", file.error()));
        auto size = file->size();
        if (!size) return fail(fmt::format("Cannot get file size: {}", size.error()));
        uint8_t version[2], header_size[2], offset[4];
        for (auto [pos, dst, n] : {std::tuple<uint64_t, uint8_t*, size_t>{24, version, 2},
                                   std::tuple<uint64_t, uint8_t*, size_t>{94, header_size, 2},
                                   std::tuple<uint64_t, uint8_t*, size_t>{96, offset, 4}}) {
            if (auto s = file->seek(pos); !s) return fail(fmt::format("Seek error: {}", s.error()));
            if (auto s = file->read_exact(dst, n); !s) return fail(fmt::format("Read error: {}", s.error()));
        }
        emit(96, 0, 0,
             fmt::format("verify: ver={}.{}, header_size={}, offset_to_point_data={}, file_size={}", version[0],
                         version[1], bytes::load<uint16_t>(header_size), bytes::load<uint32_t>(offset), *size));
    }

    auto copc_reader = copc::CopcReader::open(written_path);
    if (!copc_reader)
        return fail(
            fmt::format("CopcReader failed to open output: {}", copc::describe_copc_error(copc_reader.error())));
    const copc::CopcInfo& info = copc_reader->info();
    const size_t entries = copc_reader->hierarchy().size();
    emit(97, 0, 0,
         fmt::format("verify: center=({},{},{}), halfsize={}, spacing={}, hier_offset={}, hier_size={}, entries={}",
                     numfmt::fixed(info.center_x, 2), numfmt::fixed(info.center_y, 2), numfmt::fixed(info.center_z, 2),
                     numfmt::fixed(info.halfsize, 2), numfmt::fixed(info.spacing, 6), info.root_hier_offset,
                     info.root_hier_size, entries));
    if (entries == 0) return fail("COPC file has 0 hierarchy entries \xE2\x80\x94 no point data accessible");
    if (info.root_hier_offset == 0 || info.root_hier_size == 0)
        return fail(fmt::format("COPC info has zero hierarchy offset/size: offset={}, size={}", info.root_hier_offset,
                                info.root_hier_size));

    auto points = copc_reader->query_points(copc::LodSelection::all(), copc::BoundsSelection::all());
    if (!points)
        return fail(fmt::format("Failed to create point iterator: {}", copc::describe_copc_error(points.error())));
    uint64_t read = 0;
    std::string first_point;
    las::Point p;
    while (read < 100) {
        auto more = points->next(p);
        if (!more)
            return fail(fmt::format("Failed to read output points: {}", copc::describe_copc_error(more.error())));
        if (!*more) break;
        if (read == 0)
            first_point = fmt::format("first_point=({},{},{})", numfmt::fixed(p.x, 2), numfmt::fixed(p.y, 2),
                                      numfmt::fixed(p.z, 2));
        ++read;
    }
    emit(98, 0, 0, fmt::format("verify: read {} points OK. {}", read, first_point));
    if (read == 0) return fail("COPC file has hierarchy entries but 0 decompressible points");
    // Made before the output is in place, so that nothing after it can fail.
    pipeline::RunResult done(output_text);
    if (auto moved = writer->commit(); !moved)
        return fail(fmt::format("Failed to create output file: {}", copc::describe_copc_error(moved.error())));
    return done;
}

pipeline::RunResult run_conversion(const ConversionJob& job) {
    // The first reader serves the header and the bounds scan only, which
    // read no more than each point's coordinates.
    auto first = open_las_coordinate_reader(job.input_path);
    if (!first) return fail(fmt::format("Failed to open input file: {}", first.error()));
    const las::Header header = first->header();
    const uint64_t total = header.number_of_points;
    if (total == 0) return fail("File contains no points");
    {
        auto second = open_las_reader(job.input_path);
        if (!second) return fail(std::move(second).error());
        if (is_copc(second->header())) return fail("File is already in COPC format");
    }

    // Nothing may be created over the input, nor over the files of another run.
    const std::string temp_path = temp_path_for(job.output_path);
    if (pipeline::same_existing_file(job.input_path, job.output_path))
        return fail(fmt::format("Output path names the input file: {}", job.output_text));
    if (pipeline::same_existing_file(job.input_path, temp_path))
        return fail(fmt::format("Temporary file path names the input file: {}", temp_path));
    auto claim =
        active_outputs().claim({pipeline::output_identity(job.output_path), pipeline::output_identity(temp_path)});
    if (!claim)
        return fail(fmt::format("Output file is already being written by another conversion: {}", job.output_text));

    auto decision = decide_crs(job.crs, header);
    if (!decision) return fail(std::move(decision).error());

    if (decision->reproject) return reprojection_path(job, *first, header, *decision, total);
    return bounds_path(job, *first, header, *decision, total);
}

}  // namespace tevo::convert
