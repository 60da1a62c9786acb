// The shell's own command groups that need the windows.
#pragma once

#include <string>
#include <string_view>

#include "tevo/shell/shell.hpp"

namespace tevo::shell {

app::CommandResult window_command(App& app, const std::string& caller, std::string_view command, const app::Json& args);
app::CommandResult webview_command(App& app, const std::string& caller, std::string_view command,
                                   const app::Json& args);
// "Command {} is not implemented by this shell"
std::string not_implemented_text(std::string_view command);

}  // namespace tevo::shell
