// The four commands of the conversion as the dispatcher calls them.
#include "tevo/convert/commands.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <memory>
#include <new>
#include <utility>

#include "tevo/app/args.hpp"
#include "tevo/convert/conversion.hpp"
#include "tevo/convert/crs_options.hpp"
#include "tevo/convert/epsg_lookup.hpp"
#include "tevo/convert/paths.hpp"
#include "tevo/convert/validation.hpp"
#include "tevo/pipeline/cancel_flags.hpp"
#include "tevo/pipeline/progress.hpp"
#include "tevo/pipeline/worker_queue.hpp"

namespace tevo::convert {

namespace {

// Any entry that `stat` can reach counts, whether a file or a directory; a failure of `stat`
// counts as absent.
bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

app::CommandResult validate_file_command(const app::AppHandlePtr&, const app::Json& args) {
    auto path = app::required_path(args, "path", "validate_file");
    if (!path) return unexpected(std::move(path).error());
    return validate_file(*path);
}

app::CommandResult validate_epsg_command(const app::AppHandlePtr&, const app::Json& args) {
    auto code = app::required_u16(args, "code", "validate_epsg");
    if (!code) return unexpected(std::move(code).error());
    return validate_epsg(*code);
}

app::CommandResult cancel_conversion_command(const app::AppHandlePtr&, const app::Json& args) {
    auto input = app::required_path(args, "inputPath", "cancel_conversion");
    if (!input) return unexpected(std::move(input).error());
    auto& flags = pipeline::conversion_cancel_flags();
    if (!flags.set(*input, true)) return unexpected(std::string(pipeline::kFailedToSetCancelFlag));
    pipeline::worker_queue().cancel_waiting(flags, *input);
    return app::Json(nullptr);
}

void start_convert_file(const app::AppHandlePtr& app, const app::Json& args, app::Resolver& done) {
    constexpr const char* kCommand = "convert_file";
    // Answers the call once with the given error text and leaves `done` empty afterwards.
    auto refuse = [&done](std::string text) { std::exchange(done, nullptr)(unexpected(std::move(text))); };
    auto input = app::required_path(args, "inputPath", kCommand);
    // Arguments are checked in order (input, output, crs), and the first failure is the answer.
    if (!input) return refuse(std::move(input).error());
    auto output = app::optional_path(args, "outputPath", kCommand);
    if (!output) return refuse(std::move(output).error());
    auto crs = app::optional_arg(args, "crs", kCommand, decode_crs_options);
    if (!crs) return refuse(std::move(crs).error());

    const std::string input_path = *input;
    // A missing input is refused before any event is sent or any flag is touched.
    if (!path_exists(input_path)) return refuse(fmt::format("File not found: {}", input_path));
    // With no outputPath given, /data/scan.laz becomes /data/scan.copc.laz.
    const std::string output_path = output->has_value() ? **output : derive_output_path(input_path);

    auto& flags = pipeline::conversion_cancel_flags();
    // Resets the flag so that a cancel from an earlier run on the same path does not stop this
    // one.
    flags.set(input_path, false);  // a broken lock only means no cancel
    // The first "reading" event goes out before the run is queued, so the page sees activity at
    // once.
    pipeline::emit_conversion_progress(app, input_path, pipeline::conversion_steps::kReading, 0, 0, "reading",
                                       std::string("Reading input file..."));

    auto run = std::make_unique<pipeline::LongRun>();
    try {
        run->flags = &flags;
        run->key = input_path;
        run->cancelled_text = kConversionCancelled;
        run->start_failure = "Failed to start conversion thread: ";
        // The input path serves as the input, the event file and the cancel key; the output path
        // serves as the output and the success text. A missing crs becomes an empty CrsOptions.
        ConversionJob job{app, input_path, input_path, input_path, output_path, output_path, crs->value_or(CrsOptions{})};
        run->run = [job = std::move(job)] { return run_conversion(job); };
        // While queued, the run repeats the reading event with the waiting text.
        run->waiting = [app, input_path] {
            pipeline::emit_conversion_progress(app, input_path, pipeline::conversion_steps::kReading, 0, 0, "reading",
                                               std::string(pipeline::kWaitingForTurn));
        };
        // The texts of the answer are made before the run: once the output
        // is in place, answering must not fail for want of memory.
        run->conclude = [app, input_path, answer = app::Json(std::string()),
                         panicked = std::string(kConversionThreadPanicked)](
                            std::optional<pipeline::RunResult> outcome) mutable -> app::CommandResult {
            if (!outcome) return unexpected(std::move(panicked));
            if (!outcome->has_value()) {
                std::string m = std::move(*outcome).error();
                // An error text containing "cancelled", such as "Conversion cancelled", is
                // reported with the status "cancelled"; any other error is reported with "error".
                const char* status = m.find("cancelled") != std::string::npos ? "cancelled" : "error";
                try {
                    pipeline::emit_conversion_progress(app, input_path, pipeline::conversion_steps::kReading, 0, 0,
                                                       status, m);
                } catch (const std::bad_alloc&) {
                    // The event is lost; the answer still goes out.
                }
                // The error event is sent before the error answer.
                return unexpected(std::move(m));
            }
            // On success the answer is the output text, which the job set to the output path.
            answer.get_ref<std::string&>() = std::move(*outcome).value();
            try {
                // The "done" event is sent before the answer.
                pipeline::emit_conversion_progress(app, input_path, pipeline::conversion_steps::kDone, 0, 0, "done",
                                                   fmt::format("Saved to {}", answer.get_ref<const std::string&>()));
            } catch (const std::bad_alloc&) {
                // The event is lost; the output is in place all the same.
            }
            return std::move(answer);
        };
        // `done` moves into the run, which answers when it concludes.
        run->done = std::exchange(done, nullptr);
    } catch (...) {
        // If setup throws, the flag entry is removed before the exception goes on.
        flags.erase(input_path);
        throw;
    }
    pipeline::worker_queue().submit(std::move(run));
}

app::CommandResult convert_file_command(const app::AppHandlePtr& app, const app::Json& args) {
    // The blocking form of `start_convert_file`.
    return pipeline::wait_for_answer([&](app::Resolver& done) { start_convert_file(app, args, done); });
}

}  // namespace tevo::convert
