// Routing of the page's command calls: the seven commands by exact name,
// `get_file_serve_url` answered at once, the six others as tasks on the
// runtime.
#pragma once

#include <functional>
#include <string>

#include "tevo/app/app_handle.hpp"
#include "tevo/app/runtime.hpp"

namespace tevo::app {

using CommandFn = std::function<CommandResult(const AppHandlePtr&, const Json&)>;
// A command that answers later: it takes the resolver (leaving `done` empty)
// once it has handed its work on, and answers through it exactly once; it
// throws only while `done` is still the caller's.
using LaterCommandFn = std::function<void(const AppHandlePtr&, const Json&, Resolver& done)>;

// The bodies of the six commands that run as tasks.
struct CommandTable {
    CommandFn convert_file;
    CommandFn cancel_conversion;
    CommandFn validate_file;
    CommandFn validate_epsg;
    CommandFn classify_from_model;
    CommandFn cancel_classification;
    // When set, the long runs start through these instead: their task ends
    // once the run is handed on, so that no thread of the runtime waits for
    // a run.
    LaterCommandFn start_convert_file;
    LaterCommandFn start_classify_from_model;
};

// The conversion's and the classification's commands.
const CommandTable& default_commands();

// Takes one call from the page. True when `name` is one of the seven
// (compared exactly); false otherwise, after answering "Command {} not
// found". Never waits for a task. `get_file_serve_url` needs the
// `FileServerState` registered by the setup hook.
bool dispatch_command(const AppHandlePtr& app, Runtime& runtime, const std::string& name, const Json& args,
                      Resolver done, const CommandTable& commands = default_commands());

}  // namespace tevo::app
