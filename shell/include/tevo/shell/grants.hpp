// The commands the page may call: the shell's own command groups and its
// plugins' commands, each named "plugin:<group>|<command>" on the bridge,
// and the application's seven commands under their bare names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tevo::shell {

struct CommandGroup {
    std::string_view name;  // the group on the bridge and under window.__TEVO__
    std::vector<std::string_view> commands;
};

// Every granted shell and plugin command, by group.
const std::vector<CommandGroup>& granted_groups();
// The application's commands, routed to the command handler.
const std::vector<std::string_view>& application_commands();
// "plugin:<group>|<command>"
std::string command_id(std::string_view group, std::string_view command);
// Whether `name` is a granted shell or plugin command or an application command.
bool is_granted(std::string_view name);

}  // namespace tevo::shell
