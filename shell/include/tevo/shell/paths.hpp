// The path command group: POSIX path arithmetic on texts (the rules of the
// web's usual path module) and the user's standard folders.
#pragma once

#include <string>
#include <string_view>

#include "tevo/app/app_handle.hpp"

namespace tevo::shell {

std::string path_normalize(std::string_view path);
std::string path_join(const std::vector<std::string>& parts);
// Absolute, against `cwd` when no part is absolute.
std::string path_resolve(const std::vector<std::string>& parts, const std::string& cwd);
std::string path_basename(std::string_view path, std::string_view ext = {});
std::string path_dirname(std::string_view path);
std::string path_extname(std::string_view path);

// Runs one command of the group ("basename", "join", ...). `identifier`
// names the application's own folders under the user's standard folders.
app::CommandResult path_command(std::string_view command, const app::Json& args, const std::string& identifier);

}  // namespace tevo::shell
