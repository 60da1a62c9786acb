// The "conversion-progress" event, the percent rule shared by every counted
// progress step (conversion and classification), and the conversion's steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tevo/app/app_handle.hpp"

namespace tevo::pipeline {

inline constexpr const char* kConversionProgressEvent = "conversion-progress";

// The payload of one "conversion-progress" event.
struct ConversionProgress {
    std::string file;
    uint32_t percent = 0;
    uint64_t points_processed = 0;
    uint64_t total_points = 0;
    std::string status;
    std::optional<std::string> message;

    // Keys in their fixed order; a missing message is null.
    app::Json to_json() const;
};

// Sends one event; delivery failures are dropped.
void emit_conversion_progress(const app::AppHandlePtr& app, const std::string& file, uint32_t percent,
                              uint64_t points_processed, uint64_t total_points, const std::string& status,
                              std::optional<std::string> message);

// base + trunc(n / total * span), saturating, at most cap.
uint32_t progress_percent(uint64_t n, uint64_t total, uint32_t base, uint32_t span, uint32_t cap);

// A counted step's stretch of the progress bar.
struct ProgressSpan {
    uint32_t base, span, cap;
    uint32_t at(uint64_t n, uint64_t total) const { return progress_percent(n, total, base, span, cap); }
};

// Where each step of a conversion stands on the progress bar, in the order
// the steps run. The page shows these numbers; they are kept as they are.
namespace conversion_steps {
inline constexpr uint32_t kReading = 0;    // the command starts, and its failures
inline constexpr uint32_t kScanStart = 2;  // the bounds scan (or the reprojected one)
inline constexpr ProgressSpan kScan{2, 10, 12};
inline constexpr uint32_t kScanSkipped = 12;   // records the scan could not read
inline constexpr uint32_t kRewriteStart = 13;  // the rewrite into the temporary file
inline constexpr ProgressSpan kReproject{13, 80, 93};
inline constexpr uint32_t kReprojectSkipped = 93;  // points the reprojection left out
inline constexpr uint32_t kCopcStart = 15;         // the COPC write and its memory warning
inline constexpr ProgressSpan kCopcWrite{15, 80, 95};
inline constexpr uint32_t kCopcSkipped = 95;    // records the COPC write could not read
inline constexpr uint32_t kBoundsWarning = 96;  // points outside the bounds left out
inline constexpr uint32_t kVerifyHeader = 96;
inline constexpr uint32_t kVerifyInfo = 97;
inline constexpr uint32_t kVerifyPoints = 98;
inline constexpr uint32_t kDone = 100;
}  // namespace conversion_steps

}  // namespace tevo::pipeline
