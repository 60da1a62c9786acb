// Routing of the page's command calls: the seven commands by exact name,
// `get_file_serve_url` answered at once, the six others as tasks on the
// runtime.
#pragma once

#include <functional>
#include <string>

#include "tevo/app/app_handle.hpp"
#include "tevo/app/runtime.hpp"

namespace tevo::app {

// Answers one call, exactly once, possibly from another thread.
using Resolver = std::function<void(CommandResult)>;
using CommandFn = std::function<CommandResult(const AppHandlePtr&, const Json&)>;

// The bodies of the six commands that run as tasks.
struct CommandTable {
    CommandFn convert_file;
    CommandFn cancel_conversion;
    CommandFn validate_file;
    CommandFn validate_epsg;
    CommandFn classify_from_model;
    CommandFn cancel_classification;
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
