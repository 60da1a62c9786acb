/*
 * Builds the JSON payload of a classification progress event (file, percent, status and message,
 * with an absent message written as null) and sends it to the app, swallowing any exception the
 * send throws.
 */
#include "tevo/classify/progress.hpp"

namespace tevo::classify {

app::Json classification_progress(const std::string& file, uint32_t percent, const std::string& status,
                                  std::optional<std::string> message) {
    app::Json payload = app::Json::object();
    payload["file"] = file;
    payload["percent"] = percent;
    payload["status"] = status;
    // Null keeps the "message" key present when no message is given.
    payload["message"] = message ? app::Json(std::move(*message)) : app::Json(nullptr);
    return payload;
}

void emit_classification_progress(app::AppHandle& app, const std::string& file, uint32_t percent,
                                  const std::string& status, std::optional<std::string> message) {
    try {
        app::emit_and_drop(app, kClassificationProgressEvent,
                           classification_progress(file, percent, status, std::move(message)));
    } catch (...) {
        // A failed event never stops or slows the run.
    }
}

}  // namespace tevo::classify
