/*
 * Builds conversion-progress events as JSON and sends them to the app without letting a delivery
 * failure escape. It also maps a count of n out of total onto a bounded percent range.
 */
#include "tevo/pipeline/progress.hpp"

#include <algorithm>
#include <cmath>

namespace tevo::pipeline {

app::Json ConversionProgress::to_json() const {
    app::Json j = app::Json::object();
    j["file"] = file;
    j["percent"] = percent;
    j["pointsProcessed"] = points_processed;
    j["totalPoints"] = total_points;
    j["status"] = status;
    // An absent message is sent as JSON null rather than left out, so the key is always present.
    j["message"] = message ? app::Json(*message) : app::Json(nullptr);
    return j;
}

void emit_conversion_progress(const app::AppHandlePtr& app, const std::string& file, uint32_t percent,
                              uint64_t points_processed, uint64_t total_points, const std::string& status,
                              std::optional<std::string> message) {
    // With no app handle the call does nothing.
    if (!app) return;
    try {
        ConversionProgress progress{file, percent, points_processed, total_points, status, std::move(message)};
        app::emit_and_drop(*app, kConversionProgressEvent, progress.to_json());
    } catch (...) {
        // A progress event that cannot be delivered must not stop the run.
    }
}

// Gives base plus the floor of span times n over total, capped at cap. For example, base 10, span
// 80, n 50 and total 200 give 10 + 20 = 30. A total of 0 gives 0/0, which is NaN and so base, for
// n 0, and infinity, which is clamped and so cap, for larger n.
uint32_t progress_percent(uint64_t n, uint64_t total, uint32_t base, uint32_t span, uint32_t cap) {
    const double f = static_cast<double>(n) / static_cast<double>(total);
    const double x = f * static_cast<double>(span);
    uint64_t p = 0;
    if (std::isnan(x) || x <= 0) {
        p = 0;
    } else if (x >= 4294967295.0) {
        p = 4294967295ULL;
    } else {
        p = static_cast<uint64_t>(x);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(base) + p, cap));
}

}  // namespace tevo::pipeline
