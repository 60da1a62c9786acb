// The shell's own command groups that need the windows.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tevo/shell/shell.hpp"

namespace tevo::shell {

app::CommandResult window_command(App& app, const std::string& caller, std::string_view command, const app::Json& args);
app::CommandResult webview_command(App& app, const std::string& caller, std::string_view command,
                                   const app::Json& args);
// Runs `work` on a thread of its own, which answers through the reply it is
// given; a failure to start the thread, or an exception out of `work`,
// answers "Command {} failed: {}".
void serve_off_main_thread(std::string_view command, const Reply& reply, std::function<void(const Reply&)> work);
// "Command {} is not implemented by this shell"
std::string not_implemented_text(std::string_view command);

}  // namespace tevo::shell
