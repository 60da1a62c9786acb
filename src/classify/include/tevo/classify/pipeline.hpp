// The whole classification of one COPC file: projection of the model, pole
// points (Phase 1), then every point streamed through the classifier into a
// new COPC file (Phase 2).
#pragma once

#include <string>

#include "tevo/app/app_handle.hpp"
#include "tevo/classify/input.hpp"
#include "tevo/common/expected.hpp"

namespace tevo::classify {

// The output path, or one error text. Sends "classification-progress" events
// through `app` and diagnostic lines to standard error.
Expected<std::string, std::string> run_classification(const app::AppHandlePtr& app, ClassifyInput input,
                                                      const std::string& cancel_key);

}  // namespace tevo::classify
