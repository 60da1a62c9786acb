// The last step of a conversion: the COPC write through a shuffle buffer and
// the verification of the written file before it is moved into place.
#include <atomic>
#include <cmath>
#include <tuple>

#include "conversion_internal.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/common/io.hpp"
#include "tevo/common/numfmt.hpp"
#include "tevo/convert/validation.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/pipeline/copc_write.hpp"
#include "tevo/pipeline/files.hpp"

namespace tevo::convert {

using namespace detail;

namespace {

// Reads back the written file's header fields, its COPC info and up to 100
// of its points, with the "verify: ..." events.
Status verify_output(const ConversionJob& job, const std::string& written_path) {
    {
        auto file = io::FileReader::open(written_path);
        if (!file) return unexpected(fmt::format("Cannot open output for verify: {}", file.error()));
        auto size = file->size();
        if (!size) return unexpected(fmt::format("Cannot get file size: {}", size.error()));
        uint8_t version[2], header_size[2], offset[4];
        for (auto [pos, dst, n] : {std::tuple<uint64_t, uint8_t*, size_t>{24, version, 2},
                                   std::tuple<uint64_t, uint8_t*, size_t>{94, header_size, 2},
                                   std::tuple<uint64_t, uint8_t*, size_t>{96, offset, 4}}) {
            if (auto s = file->seek(pos); !s) return unexpected(fmt::format("Seek error: {}", s.error()));
            if (auto s = file->read_exact(dst, n); !s) return unexpected(fmt::format("Read error: {}", s.error()));
        }
        emit_converting(
            job, steps::kVerifyHeader, 0, 0,
            fmt::format("verify: ver={}.{}, header_size={}, offset_to_point_data={}, file_size={}", version[0],
                        version[1], bytes::load<uint16_t>(header_size), bytes::load<uint32_t>(offset), *size));
    }

    auto copc_reader = copc::CopcReader::open(written_path);
    if (!copc_reader)
        return unexpected(
            fmt::format("CopcReader failed to open output: {}", copc::describe_copc_error(copc_reader.error())));
    const copc::CopcInfo& info = copc_reader->info();
    const size_t entries = copc_reader->hierarchy().size();
    emit_converting(
        job, steps::kVerifyInfo, 0, 0,
        fmt::format("verify: center=({},{},{}), halfsize={}, spacing={}, hier_offset={}, hier_size={}, entries={}",
                    numfmt::fixed(info.center_x, 2), numfmt::fixed(info.center_y, 2), numfmt::fixed(info.center_z, 2),
                    numfmt::fixed(info.halfsize, 2), numfmt::fixed(info.spacing, 6), info.root_hier_offset,
                    info.root_hier_size, entries));
    if (entries == 0)
        return unexpected(std::string("COPC file has 0 hierarchy entries \xE2\x80\x94 no point data accessible"));
    if (info.root_hier_offset == 0 || info.root_hier_size == 0)
        return unexpected(fmt::format("COPC info has zero hierarchy offset/size: offset={}, size={}",
                                      info.root_hier_offset, info.root_hier_size));

    auto points = copc_reader->query_points(copc::LodSelection::all(), copc::BoundsSelection::all());
    if (!points)
        return unexpected(
            fmt::format("Failed to create point iterator: {}", copc::describe_copc_error(points.error())));
    uint64_t read = 0;
    std::string first_point;
    las::Point p;
    while (read < 100) {
        auto more = points->next(p);
        if (!more)
            return unexpected(fmt::format("Failed to read output points: {}", copc::describe_copc_error(more.error())));
        if (!*more) break;
        if (read == 0)
            first_point = fmt::format("first_point=({},{},{})", numfmt::fixed(p.x, 2), numfmt::fixed(p.y, 2),
                                      numfmt::fixed(p.z, 2));
        ++read;
    }
    emit_converting(job, steps::kVerifyPoints, 0, 0, fmt::format("verify: read {} points OK. {}", read, first_point));
    if (read == 0) return unexpected(std::string("COPC file has hierarchy entries but 0 decompressible points"));
    return {};
}

// Points of a legacy record source in the extended layout that the COPC
// writer stores them in, where the legacy overlap class is reserved. The
// passes before keep them as read: their temporary file has the input's
// legacy layout, which has no overlap flag.
class ExtendedPoints final : public pipeline::RecordSource {
public:
    explicit ExtendedPoints(pipeline::RecordSource& legacy) : legacy_(legacy) {}
    pipeline::Pull pull(las::Point& out) override {
        const pipeline::Pull pulled = legacy_.pull(out);
        if (pulled == pipeline::Pull::Point) las::legacy_to_extended(out);
        return pulled;
    }

private:
    pipeline::RecordSource& legacy_;
};

}  // namespace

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

pipeline::RunResult write_copc_and_verify(const ConversionJob& job, const std::string& source_path, las::Header header,
                                          uint64_t total, const pipeline::RunInput* input) {
    // The finished file replaces whatever is at the output path: never the file being read.
    if (pipeline::same_existing_file(source_path, job.output_path))
        return fail(fmt::format("Output path names the file being read: {}", job.output_text));

    auto reader = open_las_reader(source_path);
    if (!reader) return fail(fmt::format("Failed to open file: {}", reader.error()));
    auto input_changed = [&] { return input != nullptr && !input->unchanged(); };
    if (input_changed()) return fail(fmt::format(kInputChangedDuringConversion, job.input_path));

    emit_converting(job, steps::kCopcStart, 0, total, "Writing COPC...");
    if (auto warning = memory_warning(total)) emit_converting(job, steps::kCopcStart, 0, total, std::move(*warning));

    pipeline::ReaderSource records(*reader);
    ExtendedPoints extended(records);
    pipeline::RecordSource& source =
        reader->header().point_format.is_extended ? static_cast<pipeline::RecordSource&>(records) : extended;
    pipeline::ConversionFeed feed{job.app, job.cancel_key, job.event_file, source};
    auto buffer = pipeline::PointShuffleBuffer::for_conversion(feed, total);

    auto output = pipeline::CopcOutput::create(job.output_path, std::move(header));
    if (!output) return fail(std::move(output).error());
    // A cancel once every point is placed stops close at its next node.
    std::atomic<bool> cancelled_in_close{false};
    output->set_cancel_check([&cancelled_in_close, &job] {
        if (pipeline::is_conversion_cancelled(job.cancel_key)) cancelled_in_close = true;
        return cancelled_in_close.load();
    });

    const pipeline::CopcWriteOutcome written = output->write(std::move(buffer), total);
    if (feed.cancelled || cancelled_in_close) {
        // What was written holds only the points read before the cancel: it
        // must not pass for a finished conversion.
        output->release();
        return fail(kConversionCancelled);
    }
    if (input_changed()) {
        output->release();
        return fail(fmt::format(kInputChangedDuringConversion, job.input_path));
    }
    if (written.failure) {
        output->release();
        // Every record the passes before found readable failed here.
        if (written.failure->kind == copc::CopcErrorKind::EmptyCopcFile) return fail(kNoValidPoints);
        return fail(fmt::format("Conversion failed: {}", copc::describe_copc_error(*written.failure)));
    }
    // Damage the passes before could not see (the scan decodes no more than
    // coordinates).
    if (written.handed_out < total)
        emit_converting(job, steps::kCopcSkipped, 0, 0, skipped_warning(total - written.handed_out, kReadError));
    if (written.skipped_outside_bounds)
        emit_converting(job, steps::kBoundsWarning, 0, 0,
                        "Warning: some boundary points were skipped (float precision)");

    if (auto verified = verify_output(job, output->file_path()); !verified) return fail(std::move(verified).error());
    return output->commit(job.output_text);
}

}  // namespace tevo::convert
