// The four commands of the conversion as the dispatcher calls them.
#include "tevo/convert/commands.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <new>

#include "tevo/app/args.hpp"
#include "tevo/convert/conversion.hpp"
#include "tevo/convert/crs_options.hpp"
#include "tevo/convert/epsg_lookup.hpp"
#include "tevo/convert/paths.hpp"
#include "tevo/convert/validation.hpp"
#include "tevo/pipeline/cancel_flags.hpp"
#include "tevo/pipeline/progress.hpp"
#include "tevo/pipeline/worker.hpp"

namespace tevo::convert {

namespace {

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
    if (!pipeline::conversion_cancel_flags().set(*input, true))
        return unexpected(std::string(pipeline::kFailedToSetCancelFlag));
    return app::Json(nullptr);
}

app::CommandResult convert_file_command(const app::AppHandlePtr& app, const app::Json& args) {
    constexpr const char* kCommand = "convert_file";
    auto input = app::required_path(args, "inputPath", kCommand);
    if (!input) return unexpected(std::move(input).error());
    auto output = app::optional_path(args, "outputPath", kCommand);
    if (!output) return unexpected(std::move(output).error());
    auto crs = app::optional_arg(args, "crs", kCommand, decode_crs_options);
    if (!crs) return unexpected(std::move(crs).error());

    const std::string input_path = *input;
    if (!path_exists(input_path)) return unexpected(fmt::format("File not found: {}", input_path));
    const std::string output_path = output->has_value() ? **output : derive_output_path(input_path);

    pipeline::conversion_cancel_flags().set(input_path, false);  // a broken lock only means no cancel
    pipeline::emit_conversion_progress(app, input_path, pipeline::conversion_steps::kReading, 0, 0, "reading",
                                       std::string("Reading input file..."));

    ConversionJob job{app, input_path, input_path, input_path, output_path, output_path, crs->value_or(CrsOptions{})};
    const std::string own_key = input_path;
    // Made before the run: once the output is in place, answering must not
    // fail for want of memory.
    app::Json answer = std::string();

    auto worker = pipeline::start_worker_thread([job = std::move(job)] { return run_conversion(job); });
    std::optional<pipeline::RunResult> outcome;
    if (worker) {
        outcome = pipeline::join_worker_thread(std::move(*worker));
    } else {
        outcome = pipeline::RunResult(unexpected(fmt::format("Failed to start conversion thread: {}", worker.error())));
    }
    pipeline::conversion_cancel_flags().erase(own_key);

    if (!outcome) return unexpected(std::string(kConversionThreadPanicked));
    if (!outcome->has_value()) {
        const std::string& m = outcome->error();
        const char* status = m.find("cancelled") != std::string::npos ? "cancelled" : "error";
        pipeline::emit_conversion_progress(app, input_path, pipeline::conversion_steps::kReading, 0, 0, status, m);
        return unexpected(m);
    }
    answer.get_ref<std::string&>() = std::move(outcome->value());
    try {
        pipeline::emit_conversion_progress(app, input_path, pipeline::conversion_steps::kDone, 0, 0, "done",
                                           fmt::format("Saved to {}", answer.get_ref<const std::string&>()));
    } catch (const std::bad_alloc&) {
        // The event is lost; the output is in place all the same.
    }
    return answer;
}

}  // namespace tevo::convert
