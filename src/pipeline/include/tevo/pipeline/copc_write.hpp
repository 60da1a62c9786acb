// The COPC write at the end of a long run (conversion, classification): a
// writer on the output path fed by a shuffle buffer. The file stays under a
// name of its own until commit, so that a run that fails leaves whatever was
// at the output path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tevo/common/expected.hpp"
#include "tevo/copc/errors.hpp"
#include "tevo/copc/writer.hpp"
#include "tevo/las/header.hpp"
#include "tevo/pipeline/shuffle_buffer.hpp"

namespace tevo::pipeline {

// Whether a write error only tells that points outside the header's bounds
// were left out: the file is complete, and the run warns instead of failing.
bool skipped_points_outside_bounds(const copc::CopcError& error);

// What one write did.
struct CopcWriteOutcome {
    uint64_t handed_out = 0;                 // points the buffer handed to the writer
    bool skipped_outside_bounds = false;     // complete, without points outside the bounds
    std::optional<copc::CopcError> failure;  // the file is not complete
};

class CopcOutput {
public:
    // The writer on the output path, its root cube holding the header's box
    // and `enclose` (copc::CopcWriter::create); "Failed to create output
    // file: ..." when it cannot be made.
    static Expected<CopcOutput, std::string> create(const std::string& output_path, las::Header header,
                                                    const std::optional<copc::Bounds>& enclose = std::nullopt);
    // What create would refuse of the path alone, with its text: checked
    // before a run makes any file.
    static Status check(const std::string& output_path);

    // Asked between nodes while the file is closed; true stops the close.
    void set_cancel_check(std::function<bool()> cancelled) { writer_.set_cancel_check(std::move(cancelled)); }

    // Places every point the buffer hands out and closes the file; the
    // buffer is released before this returns.
    CopcWriteOutcome write(std::unique_ptr<PointShuffleBuffer> buffer, uint64_t total);

    // Where the file is until commit.
    std::string file_path() const { return writer_.file_path(); }

    // Moves the finished file onto the output path and answers `done`, made
    // before the move so that nothing after it can fail; "Failed to create
    // output file: ..." when the move fails.
    Expected<std::string, std::string> commit(const std::string& done);

    // Removes a file that was never committed.
    void release() { writer_.release(); }

private:
    explicit CopcOutput(copc::CopcWriter writer) : writer_(std::move(writer)) {}
    copc::CopcWriter writer_;
};

}  // namespace tevo::pipeline
