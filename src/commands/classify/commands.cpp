// classify_from_model and cancel_classification: argument decoding, the
// cancel flag's life, and the worker thread of one run.
#include "tevo/classify/commands.hpp"

#include "tevo/app/args.hpp"
#include "tevo/classify/input.hpp"
#include "tevo/classify/pipeline.hpp"
#include "tevo/pipeline/cancel_flags.hpp"
#include "tevo/pipeline/worker.hpp"

namespace tevo::classify {

namespace {

constexpr const char* kClassifyCommand = "classify_from_model";
constexpr const char* kCancelCommand = "cancel_classification";
constexpr const char* kThreadPanicked = "Classification thread panicked";

struct ClassificationJob {
    app::AppHandlePtr app;
    ClassifyInput input;
    std::string cancel_key;
};

pipeline::RunResult classification_worker_main(ClassificationJob& job) {
    return run_classification(job.app, std::move(job.input), job.cancel_key);
}

}  // namespace

app::CommandResult classify_from_model_command(const app::AppHandlePtr& app, const app::Json& args) {
    auto input = app::required_arg(args, "input", kClassifyCommand, decode_classify_input);
    if (!input) return unexpected(std::move(input).error());

    const std::string removal_key = input->input_path;
    // Made before the run: once the output is in place, answering must not
    // fail for want of memory.
    app::Json answer = std::string();
    auto& flags = pipeline::classification_cancel_flags();
    flags.set(removal_key, false);  // a broken lock skips the reset silently

    auto job = std::make_shared<ClassificationJob>(ClassificationJob{app, std::move(*input), removal_key});
    auto worker = pipeline::start_worker_thread([job] { return classification_worker_main(*job); });
    if (!worker) {
        flags.erase(removal_key);
        return unexpected("Failed to start the classification thread: " + worker.error());
    }
    auto result = pipeline::join_worker_thread(std::move(*worker));
    flags.erase(removal_key);

    if (!result) return unexpected(std::string(kThreadPanicked));
    if (!*result) return unexpected(std::move(*result).error());
    answer.get_ref<std::string&>() = std::move(**result);
    return answer;
}

app::CommandResult cancel_classification_command(const app::AppHandlePtr&, const app::Json& args) {
    auto path = app::required_path(args, "inputPath", kCancelCommand);
    if (!path) return unexpected(std::move(path).error());
    if (!pipeline::classification_cancel_flags().set(*path, true))
        return unexpected(std::string(pipeline::kFailedToSetCancelFlag));
    return app::Json(nullptr);
}

}  // namespace tevo::classify
