// classify_from_model and cancel_classification: argument decoding, the
// cancel flag's life, and the worker thread of one run.
#include "tevo/classify/commands.hpp"

#include <memory>
#include <utility>

#include "tevo/app/args.hpp"
#include "tevo/classify/input.hpp"
#include "tevo/classify/pipeline.hpp"
#include "tevo/classify/progress.hpp"
#include "tevo/pipeline/cancel_flags.hpp"
#include "tevo/pipeline/worker_queue.hpp"

namespace tevo::classify {

namespace {

constexpr const char* kClassifyCommand = "classify_from_model";
constexpr const char* kCancelCommand = "cancel_classification";
constexpr const char* kThreadPanicked = "Classification thread panicked";
constexpr const char* kCancelled = "Classification cancelled";

// Everything the worker needs; `input` is moved out when the run starts.
struct ClassificationJob {
    app::AppHandlePtr app;
    ClassifyInput input;
    std::string cancel_key;
};

// Moves the input out of the job, so the job holds no usable input after its first run.
pipeline::RunResult classification_worker_main(ClassificationJob& job) {
    return run_classification(job.app, std::move(job.input), job.cancel_key);
}

}  // namespace

void start_classify_from_model(const app::AppHandlePtr& app, const app::Json& args, app::Resolver& done) {
    auto input = app::required_arg(args, "input", kClassifyCommand, decode_classify_input);
    // A failed decode answers at once; `done` is emptied so that no one can answer a second time.
    if (!input) return std::exchange(done, nullptr)(unexpected(std::move(input).error()));

    // The input path is the cancel key; `cancel_classification_command` sets the flag under the
    // same path.
    const std::string removal_key = input->input_path;
    auto& flags = pipeline::classification_cancel_flags();
    // Clears any cancel left over from an earlier run on this path before the new run is queued.
    flags.set(removal_key, false);  // a broken lock skips the reset silently

    auto run = std::make_unique<pipeline::LongRun>();
    try {
        run->flags = &flags;
        run->key = removal_key;
        run->cancelled_text = kCancelled;
        run->start_failure = "Failed to start the classification thread: ";
        // The job sits behind a shared pointer, so copies of the `run` callable all share one job.
        auto job = std::make_shared<ClassificationJob>(ClassificationJob{app, std::move(*input), removal_key});
        run->run = [job] { return classification_worker_main(*job); };
        // Called while the run waits in the queue; it reports progress 0 with the waiting text.
        run->waiting = [app, removal_key] {
            emit_classification_progress(*app, removal_key, 0, "classifying", std::string(pipeline::kWaitingForTurn));
        };
        // Made before the run: once the output is in place, answering must
        // not fail for want of memory.
        run->conclude = [answer = app::Json(std::string()), panicked = std::string(kThreadPanicked)](
                            std::optional<pipeline::RunResult> outcome) mutable -> app::CommandResult {
            // No outcome means the worker ended without a result and answers with the panic text.
            if (!outcome) return unexpected(std::move(panicked));
            if (!*outcome) return unexpected(std::move(*outcome).error());
            // The success text is moved into the string that was allocated beforehand.
            answer.get_ref<std::string&>() = std::move(**outcome);
            return std::move(answer);
        };
        // From here on only the run answers; the caller's `done` is left empty.
        run->done = std::exchange(done, nullptr);
    } catch (...) {
        // If building the run throws, the flag entry made above is removed before the exception
        // goes on.
        flags.erase(removal_key);
        throw;
    }
    pipeline::worker_queue().submit(std::move(run));
}

app::CommandResult classify_from_model_command(const app::AppHandlePtr& app, const app::Json& args) {
    // Blocks until the queued run, or an at-once refusal, answers through `done`.
    return pipeline::wait_for_answer([&](app::Resolver& done) { start_classify_from_model(app, args, done); });
}

app::CommandResult cancel_classification_command(const app::AppHandlePtr&, const app::Json& args) {
    auto path = app::required_path(args, "inputPath", kCancelCommand);
    if (!path) return unexpected(std::move(path).error());
    auto& flags = pipeline::classification_cancel_flags();
    // If the flag cannot be set, the call fails and nothing is taken off the queue.
    if (!flags.set(*path, true)) return unexpected(std::string(pipeline::kFailedToSetCancelFlag));
    // A run still waiting for its turn under this path is dropped; a running one sees the flag.
    pipeline::worker_queue().cancel_waiting(flags, *path);
    return app::Json(nullptr);
}

}  // namespace tevo::classify
