// Start-up of the application: the window shell with the dialog and
// file-system plugins, the setup hook `start_file_server` and the command
// handler `dispatch_command`, the generated context built on a thread with an
// 8 MiB stack, and the event loop.
#pragma once

#include <string>

#include "tevo/common/expected.hpp"
#include "tevo/shell/shell.hpp"

namespace tevo::app {

// The builder with everything start-up registers, in order: the dialog
// plugin, the file-system plugin, the setup hook, the command handler.
shell::Builder application_builder();

// Builds the generated application context on a new thread with an 8 MiB
// stack and waits for it. The outer error is the failure to start that
// thread; the inner one is the failure to build the context.
Expected<Expected<shell::Context, std::string>, std::string> generate_context_on_big_stack(shell::Config config);

// The process entry's hand-over: never returns. A fatal start-up error ends
// the process with status 101 and a line on standard error; the end of the
// event loop ends it with status 0.
[[noreturn]] void run();

}  // namespace tevo::app
