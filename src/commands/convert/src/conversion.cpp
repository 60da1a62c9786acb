// A conversion's course: the checks before it starts, the path it takes
// (straight to the COPC write, a rewrite of the records, or a reprojection)
// and the temporary file between the passes.
#include "tevo/convert/conversion.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <utility>

#include "conversion_internal.hpp"
#include "tevo/common/io.hpp"
#include "tevo/convert/validation.hpp"
#include "tevo/las/writer.hpp"
#include "tevo/pipeline/copc_write.hpp"
#include "tevo/pipeline/files.hpp"

namespace tevo::convert {

using namespace detail;

namespace {

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

// The temporary LAZ file of a run, beside the output under a name of its own
// (io::side_file_path), created exclusively and removed when the run leaves,
// whatever way. Nothing that was at a path before the run is touched.
class TempFile {
public:
    explicit TempFile(std::string output_path) : output_path_(std::move(output_path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (created_) remove_quietly(path_);
    }
    const std::string& path() const { return path_; }

    // The LAS/LAZ writer on the new file.
    Expected<las::Writer, std::string> create_writer(las::Header header) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = io::side_file_path(output_path_, kTempSuffix);
            // A name taken by a file left behind by an earlier process of the same id.
            struct stat st {};
            if (::lstat(candidate.c_str(), &st) == 0) continue;
            auto writer = las::Writer::create(candidate, std::move(header), las::WriterOptions{.create_new = true});
            created_ = writer.has_value();
            path_ = std::move(candidate);
            return writer;
        }
        return unexpected(io::os_error_text(EEXIST));
    }

private:
    static constexpr const char* kTempSuffix = ".tmp.laz";
    std::string output_path_;
    std::string path_;
    bool created_ = false;
};

// What a write or copy pass did: records read without error, points written.
struct PassCounts {
    uint64_t read = 0;
    uint64_t written = 0;
};

// Writes every readable record through `write` (which may transform or drop
// it). The write pass.
template <class WriteFn>
Expected<PassCounts, std::string> write_pass(pipeline::RecordSource& source, const ConversionJob& job,
                                             WriteFn&& write) {
    PassCounts counts;
    las::Point p;
    auto pull = [&](las::Point& q) { return source.pull(q); };
    auto done = run_pass(job, p, pull, [&](las::Point& q) {
        ++counts.read;
        return write(q, counts.written);
    });
    if (!done) return unexpected(std::move(done).error());
    return counts;
}

// The copy pass over stored records: each readable record is written as it
// was read.
Expected<PassCounts, std::string> copy_records(pipeline::RecordSource& source, const ConversionJob& job,
                                               las::Writer& writer) {
    PassCounts counts;
    const uint8_t* record = nullptr;
    auto pull = [&](const uint8_t*& r) { return source.pull_record(r); };
    auto done = run_pass(job, record, pull, [&](const uint8_t* r) -> Status {
        ++counts.read;
        if (auto s = writer.write_raw(r); !s) return unexpected(fmt::format("Failed to write point: {}", s.error()));
        ++counts.written;
        return {};
    });
    if (!done) return unexpected(std::move(done).error());
    return counts;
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

std::string input_changed(const ConversionJob& job) {
    return fmt::format(kInputChangedDuringConversion, job.input_path);
}

// Rewrites the input into the temporary file: `pass(source, reader, writer)`
// writes the records. Both files are let go of before this returns, so that
// the COPC step can open the temporary file again. The input reopened, and
// read to its end, must be the file the scan read.
template <class PassFn>
Expected<PassCounts, std::string> rewrite_into_temp(const ConversionJob& job, const pipeline::RunInput& input,
                                                    TempFile& temp, las::Header header, PassFn&& pass) {
    auto reader = open_las_reader(job.input_path);
    if (!reader) return unexpected(fmt::format("Failed to reopen input: {}", reader.error()));
    if (!input.unchanged()) return unexpected(input_changed(job));
    auto writer = temp.create_writer(std::move(header));
    if (!writer) return unexpected(fmt::format("Failed to create temp file: {}", writer.error()));
    pipeline::ReaderSource source(*reader);
    auto counts = pass(source, *reader, *writer);
    if (!counts) return counts;
    if (!input.unchanged()) return unexpected(input_changed(job));
    if (auto s = writer->close(); !s) return unexpected(fmt::format("Failed to close temp file: {}", s.error()));
    return counts;
}

// Finishes a temporary file and hands it to the COPC step.
pipeline::RunResult copc_from_temp(const ConversionJob& job, const TempFile& temp, uint64_t total) {
    auto reread = open_las_reader(temp.path());
    if (!reread) return fail(fmt::format("Failed to read temp: {}", reread.error()));
    las::Header header = reread->header();
    { auto released = std::move(*reread); }
    return write_copc_and_verify(job, temp.path(), std::move(header), total);
}

pipeline::RunResult reprojection_path(const ConversionJob& job, const pipeline::RunInput& input, las::Reader& first,
                                      const las::Header& header, const CrsDecision& decision, uint64_t total) {
    auto from = projection_for_epsg(*decision.source_epsg);
    if (!from) return fail(std::move(from).error());
    auto to = projection_for_epsg(*decision.target_epsg);
    if (!to) return fail(std::move(to).error());

    emit_converting(job, steps::kScanStart, 0, total, "Scanning reprojected bounds...");
    pipeline::ReaderSource first_source(first);
    auto scan = scan_reprojected_bounds(first_source, job, total, *from, *to);
    if (!scan) return fail(std::move(scan).error());
    const uint64_t read = scan->valid + scan->failed;
    if (read == 0) return fail(kNoValidPoints);
    if (read < total) emit_converting(job, steps::kScanSkipped, 0, 0, skipped_warning(total - read, kReadError));
    if (scan->valid == 0) return fail("No valid points after reprojection");

    emit_converting(job, steps::kRewriteStart, 0, scan->valid, "Reprojecting points...");
    auto temp_header = reprojection_header(header, *scan, decision.wkt, to->is_geographic());
    if (!temp_header) return fail(std::move(temp_header).error());

    TempFile temp(job.output_path);
    const las::Transforms grid = temp_header->transforms;
    const uint64_t valid = scan->valid;
    PassProgress progress(total);
    auto write_reprojected = [&](pipeline::RecordSource& source, las::Reader&, las::Writer& writer) {
        return write_pass(source, job, [&](las::Point& p, uint64_t& count) -> Status {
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
            if (auto s = writer.write_point(p); !s)
                return unexpected(fmt::format("Failed to write point: {}", s.error()));
            ++count;
            if (progress.due(count))
                emit_converting(job, steps::kReproject.at(count, valid), count, valid, "Reprojecting points...");
            return {};
        });
    };
    auto written = rewrite_into_temp(job, input, temp, std::move(*temp_header), write_reprojected);
    if (!written) return fail(std::move(written).error());

    if (scan->failed > 0)
        emit_converting(job, steps::kReprojectSkipped, 0, 0, skipped_warning(scan->failed, kTransformError));
    // Damage the scan could not see (it decodes no more than coordinates).
    if (written->read < read)
        emit_converting(job, steps::kReprojectSkipped, 0, 0, skipped_warning(read - written->read, kReadError));
    return copc_from_temp(job, temp, written->written);
}

pipeline::RunResult bounds_path(const ConversionJob& job, const pipeline::RunInput& input, las::Reader& first,
                                const las::Header& header, const CrsDecision& decision, uint64_t total) {
    emit_converting(job, steps::kScanStart, 0, total, "Scanning bounds...");
    pipeline::ReaderSource first_source(first);
    auto scan = scan_bounds(first_source, job, total);
    if (!scan) return fail(std::move(scan).error());
    if (scan->count == 0) return fail(kNoValidPoints);
    if (scan->count < total)
        emit_converting(job, steps::kScanSkipped, 0, 0, skipped_warning(total - scan->count, kReadError));

    const bool agree = bounds_agree(*scan, header);
    if (agree && !decision.wkt) {
        // Points may lie outside the header's box by up to the tolerance; the
        // box the writer builds its root cube from holds them all.
        las::Header direct = header;
        direct.bounds = enclosing_box(header, *scan);
        return write_copc_and_verify(job, job.input_path, std::move(direct), scan->count, &input);
    }

    emit_converting(job, steps::kRewriteStart, 0, scan->count, agree ? "Updating CRS metadata..." : "Fixing bounds...");
    las::Header rewrite_header = header;
    if (decision.wkt) {
        auto h = header_with_wkt(header, *decision.wkt);
        if (!h) return fail(std::move(h).error());
        rewrite_header = std::move(*h);
    }

    TempFile temp(job.output_path);
    auto rewrite = [&](pipeline::RecordSource& source, las::Reader& reader, las::Writer& writer) {
        // The temporary file stores points as the input does (same format and
        // transforms, whatever records the header gained): the stored records
        // are copied as they are, which writes the same bytes without
        // decoding them.
        const bool same_records = writer.header().point_format == reader.header().point_format &&
                                  writer.header().transforms == reader.header().transforms;
        if (same_records) return copy_records(source, job, writer);
        return write_pass(source, job, [&](const las::Point& p, uint64_t& count) -> Status {
            if (auto s = writer.write_point(p); !s)
                return unexpected(fmt::format("Failed to write point: {}", s.error()));
            ++count;
            return {};
        });
    };
    auto copied = rewrite_into_temp(job, input, temp, std::move(rewrite_header), rewrite);
    if (!copied) return fail(std::move(copied).error());
    return copc_from_temp(job, temp, scan->count);
}

}  // namespace

pipeline::RunResult run_conversion(const ConversionJob& job) {
    // The first reader serves the header and the bounds scan only, which
    // read no more than each point's coordinates.
    pipeline::RunInput input(job.input_path);
    auto first = open_las_coordinate_reader(job.input_path);
    if (!first) return fail(fmt::format("Failed to open input file: {}", first.error()));
    if (!input.pin()) return fail(input_changed(job));
    const las::Header header = first->header();
    const uint64_t total = header.number_of_points;
    if (total == 0) return fail("File contains no points");
    {
        auto second = open_las_reader(job.input_path);
        if (!second) return fail(std::move(second).error());
        if (!input.unchanged()) return fail(input_changed(job));
        if (is_copc(second->header())) return fail("File is already in COPC format");
    }

    // Every argument is checked before the run makes a file: nothing may be
    // created over the input, at a path the COPC write would refuse, nor over
    // the output of another run.
    if (pipeline::same_existing_file(job.input_path, job.output_path))
        return fail(fmt::format("Output path names the input file: {}", job.output_text));
    if (auto s = pipeline::CopcOutput::check(job.output_path); !s) return fail(std::move(s).error());
    auto claim = pipeline::OutputClaim::take(job.output_path);
    if (!claim) return fail(fmt::format(pipeline::kOutputBusy, job.output_text));

    auto decision = decide_crs(job.crs, header);
    if (!decision) return fail(std::move(decision).error());

    if (decision->reproject) return reprojection_path(job, input, *first, header, *decision, total);
    return bounds_path(job, input, *first, header, *decision, total);
}

}  // namespace tevo::convert
