/*
 * Wraps a COPC writer for a run's output: create and check turn writer errors into the "Failed to
 * create output file" text. write feeds the shuffle buffer to the writer and sorts the result into
 * complete, complete but without points outside the bounds, or failed. commit then moves the
 * finished file into place.
 */
#include "tevo/pipeline/copc_write.hpp"

#include <fmt/format.h>

namespace tevo::pipeline {

namespace {

constexpr const char* kFailedToCreateOutput = "Failed to create output file: {}";

}  // namespace

bool skipped_points_outside_bounds(const copc::CopcError& error) {
    return error.kind == copc::CopcErrorKind::InvalidPoint &&
           error.reason.kind == copc::InvalidPointReason::Kind::PointNotInBounds;
}

Expected<CopcOutput, std::string> CopcOutput::create(const std::string& output_path, las::Header header,
                                                     const std::optional<copc::Bounds>& enclose) {
    auto writer = copc::CopcWriter::create(output_path, std::move(header), enclose);
    if (!writer) return unexpected(fmt::format(kFailedToCreateOutput, copc::describe_copc_error(writer.error())));
    return CopcOutput(std::move(*writer));
}

Status CopcOutput::check(const std::string& output_path) {
    if (auto s = copc::CopcWriter::check_path(output_path); !s)
        return unexpected(fmt::format(kFailedToCreateOutput, copc::describe_copc_error(s.error())));
    return {};
}

CopcWriteOutcome CopcOutput::write(std::unique_ptr<PointShuffleBuffer> buffer, uint64_t total) {
    auto written = writer_.write(*buffer, static_cast<int32_t>(static_cast<uint32_t>(total)));
    CopcWriteOutcome outcome;
    // The count is read before the buffer is destroyed on the next line.
    outcome.handed_out = buffer->count();
    buffer.reset();
    if (!written) {
        // Points outside the bounds were left out, but the file is still complete, so this is
        // recorded as a warning flag and not as a failure.
        if (skipped_points_outside_bounds(written.error())) {
            outcome.skipped_outside_bounds = true;
        } else {
            outcome.failure = std::move(written).error();
        }
    }
    return outcome;
}

Expected<std::string, std::string> CopcOutput::commit(const std::string& done) {
    // The answer is copied before the move, so that a failed copy cannot leave the file moved
    // while the call reports an error.
    Expected<std::string, std::string> answer(done);
    if (auto moved = writer_.commit(); !moved)
        return unexpected(fmt::format(kFailedToCreateOutput, copc::describe_copc_error(moved.error())));
    writer_.release();
    return answer;
}

}  // namespace tevo::pipeline
