// Helpers of the classification's run tests: an application handle that
// records events, a capture of standard error, and synthetic corridor scenes
// written straight to COPC.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "scene/scene.hpp"
#include "tevo/app/app_handle.hpp"
#include "tevo/common/expected.hpp"

namespace tevo::classify::testing {

// Records every "classification-progress" payload; `on_event` runs on the
// sending thread before the payload is recorded (used to cancel at a step).
class RecordingApp final : public app::AppHandle {
public:
    void emit(const std::string& event, const app::Json& payload) override;
    std::vector<app::Json> events() const;
    // Percent values in sending order.
    std::vector<uint32_t> percents() const;

    std::function<void(const app::Json&)> on_event;

private:
    mutable std::mutex mutex_;
    std::vector<app::Json> events_;
};

// Redirects file descriptor 2 into a temporary file until `finish`.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Restores standard error and returns what was written meanwhile.
    std::string finish();

private:
    std::string path_;
    int saved_ = -1;
    bool done_ = false;
};

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_with_prefix(const std::string& text, const std::string& prefix);

// Whole-text match of `text` against `pattern`, where '%' stands for a
// decimal number (-?digits, optionally .digits), '$' for one with exactly
// two decimals and '*' for any run of characters; every other character
// stands for itself. The texts of the '%' and '$' matches go to `numbers`.
bool like(const std::string& text, const std::string& pattern, std::vector<std::string>* numbers = nullptr);

// Writes the scene's points to a COPC file at `path` (bounds from the points).
Expected<bench::scene::Scene, std::string> write_scene_copc(const bench::scene::SceneOptions& options,
                                                            const std::string& path);

// The scene's model as a `classify_from_model` argument `input`.
app::Json scene_model(const bench::scene::Scene& scene, const std::string& in, const std::string& out);

}  // namespace tevo::classify::testing
