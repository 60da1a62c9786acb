// What the parts of a conversion share: the pass driver, the progress
// interval of a pass, and the events and texts of every step.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

#include "tevo/convert/conversion.hpp"
#include "tevo/pipeline/cancel_flags.hpp"
#include "tevo/pipeline/progress.hpp"

namespace tevo::convert::detail {

namespace steps = pipeline::conversion_steps;

inline constexpr const char* kNoValidPoints = "File contains no valid points";
inline constexpr const char* kReadError = "read error";
inline constexpr const char* kTransformError = "transform error";

inline pipeline::RunResult fail(std::string text) { return unexpected(std::move(text)); }

// The warning of a pass that left points out.
inline std::string skipped_warning(uint64_t n, const char* cause) {
    return fmt::format("Warning: {} points skipped ({})", n, cause);
}

inline void emit_converting(const ConversionJob& job, uint32_t percent, uint64_t processed, uint64_t total,
                            std::string message) {
    pipeline::emit_conversion_progress(job.app, job.event_file, percent, processed, total, "converting",
                                       std::move(message));
}

// When a pass's next progress event is due: every pass_step(total) records.
class PassProgress {
public:
    explicit PassProgress(uint64_t total) : step_(pass_step(total)) {}
    bool due(uint64_t n) {
        if (n - last_ < step_) return false;
        last_ = n;
        return true;
    }

private:
    uint64_t step_;
    uint64_t last_ = 0;
};

// One pass over a source: `pull(item)` fetches the next record, `visit(item)`
// takes each readable one. Records that fail to read are skipped; a cancel,
// seen before anything further is taken, or a failed visit ends the pass.
template <class Item, class PullFn, class VisitFn>
Status run_pass(const ConversionJob& job, Item& item, PullFn&& pull, VisitFn&& visit) {
    for (;;) {
        const pipeline::Pull got = pull(item);
        if (got == pipeline::Pull::End) return {};
        if (pipeline::is_conversion_cancelled(job.cancel_key)) return unexpected(std::string(kConversionCancelled));
        if (got == pipeline::Pull::Error) continue;
        if (auto s = visit(item); !s) return s;
    }
}

}  // namespace tevo::convert::detail
