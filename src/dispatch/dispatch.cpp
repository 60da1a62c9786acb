/*
 * Routes one named command call. get_file_serve_url is answered at once on the caller's thread.
 * convert_file and classify_from_model go through their starter when the table sets one. The
 * remaining known names run as runtime tasks whose result is passed to done. An unknown name is
 * answered with the not-found text and yields false. An exception thrown by a command body is
 * caught inside its task and answered with command_failed_text.
 */
#include "tevo/dispatch/dispatch.hpp"

#include <exception>

#include "tevo/app/args.hpp"
#include "tevo/classify/commands.hpp"
#include "tevo/convert/commands.hpp"
#include "tevo/file_server/token_registry.hpp"

namespace tevo::app {

namespace {

constexpr const char* kGetFileServeUrl = "get_file_serve_url";

CommandResult answer_file_serve_url(const AppHandlePtr& app, const Json& args) {
    // The call fails when the path argument is missing, or when no FileServerState has been
    // registered.
    auto path = required_path(args, "path", kGetFileServeUrl);
    if (!path) return unexpected(std::move(path).error());
    const auto state = app->states().get<file_server::FileServerState>();
    if (!state) return unexpected(std::string("The file server is not running"));
    return Json(file_server::get_file_serve_url(*state, *path));
}

const LaterCommandFn* find_later(const CommandTable& commands, const std::string& name) {
    const LaterCommandFn* fn = nullptr;
    if (name == "convert_file") fn = &commands.start_convert_file;
    if (name == "classify_from_model") fn = &commands.start_classify_from_model;
    // An unset starter yields nullptr, so the same name falls through to its plain CommandFn in
    // find_task.
    return fn != nullptr && *fn ? fn : nullptr;
}

const CommandFn* find_task(const CommandTable& commands, const std::string& name) {
    // An entry may hold an empty function. Calling it throws std::bad_function_call, which the
    // task's handler turns into a failed-command answer.
    const std::pair<const char*, const CommandFn*> table[] = {
        {"convert_file", &commands.convert_file},
        {"cancel_conversion", &commands.cancel_conversion},
        {"validate_file", &commands.validate_file},
        {"validate_epsg", &commands.validate_epsg},
        {"classify_from_model", &commands.classify_from_model},
        {"cancel_classification", &commands.cancel_classification},
    };
    for (const auto& [command, fn] : table)
        if (name == command) return fn;
    return nullptr;
}

}  // namespace

const CommandTable& default_commands() {
    // Aggregate initialisation in member order: the six CommandFns, then the two starters. The
    // order must match CommandTable's declaration.
    static const CommandTable table{
        convert::convert_file_command,  convert::cancel_conversion_command,    convert::validate_file_command,
        convert::validate_epsg_command, classify::classify_from_model_command, classify::cancel_classification_command,
        convert::start_convert_file,    classify::start_classify_from_model,
    };
    return table;
}

bool dispatch_command(const AppHandlePtr& app, Runtime& runtime, const std::string& name, const Json& args,
                      Resolver done, const CommandTable& commands) {
    if (name == kGetFileServeUrl) {
        done(answer_file_serve_url(app, args));
        return true;
    }
    if (const LaterCommandFn* later = find_later(commands, name)) {
        // The task owns copies of app, name and args. It is mutable because start takes done by
        // reference and may move the resolver out.
        runtime.spawn([app, name, args, start = *later, done = std::move(done)]() mutable {
            // A fault before the run is handed on still gets an answer.
            try {
                start(app, args, done);
            } catch (const std::exception& e) {
                // Once start has taken the resolver, done is empty, so a later throw cannot answer
                // a second time.
                if (done) done(unexpected(command_failed_text(name, e.what())));
            } catch (...) {
                if (done) done(unexpected(command_failed_text(name, "")));
            }
        });
        return true;
    }
    const CommandFn* fn = find_task(commands, name);
    if (fn == nullptr) {
        // The not-found answer is sent at once, before returning false.
        done(unexpected(command_not_found_text(name)));
        return false;
    }
    runtime.spawn([app, name, args, run = *fn, done = std::move(done)] {
        // A placeholder that every path through the try overwrites before done is called.
        CommandResult result = unexpected(std::string());
        // A fault inside a command ends only its call, which still gets an answer.
        try {
            result = run(app, args);
        } catch (const std::exception& e) {
            result = unexpected(command_failed_text(name, e.what()));
        } catch (...) {
            result = unexpected(command_failed_text(name, ""));
        }
        done(std::move(result));
    });
    return true;
}

}  // namespace tevo::app
