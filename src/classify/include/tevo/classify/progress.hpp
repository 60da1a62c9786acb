// The "classification-progress" event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tevo/app/app_handle.hpp"

namespace tevo::classify {

inline constexpr const char* kClassificationProgressEvent = "classification-progress";

// Payload {file, percent, status, message}; a missing message is null.
app::Json classification_progress(const std::string& file, uint32_t percent, const std::string& status,
                                  std::optional<std::string> message);

// Broadcasts the event; delivery failures are the shell's and never reach the run.
void emit_classification_progress(app::AppHandle& app, const std::string& file, uint32_t percent,
                                  const std::string& status, std::optional<std::string> message);

}  // namespace tevo::classify
