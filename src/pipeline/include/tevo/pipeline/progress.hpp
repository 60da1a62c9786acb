// The "conversion-progress" event and the percent rule shared by every
// counted progress step (conversion and classification).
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

}  // namespace tevo::pipeline
