/*
 * Decides which commands a page may call. It keeps a fixed table of command groups, each a group
 * name with its bare command names, and a flat list of application command names. `is_granted`
 * accepts a name that equals an application command exactly, or that equals the
 * "plugin:<group>|<command>" id that `command_id` builds for some command in the table. Both
 * tables are function-local statics, built on first call and returned by reference.
 */
#include "tevo/shell/grants.hpp"

#include <algorithm>

namespace tevo::shell {

// The interface script builds the page's API groups from this same table, so a command listed here
// is both callable and offered to the page. Names are stored bare and get their prefix only when
// matched.
const std::vector<CommandGroup>& granted_groups() {
    static const std::vector<CommandGroup> groups = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
        {"dialog", {"ask", "confirm", "message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"fs",
         {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
          "read_text_file_lines_next"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"available_monitors",
          "current_monitor",
          "cursor_position",
          "get_all_windows",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "theme",
          "title"}},
    };
    return groups;
}

// These names are matched as they stand, with no "plugin:" prefix or group.
const std::vector<std::string_view>& application_commands() {
    static const std::vector<std::string_view> names = {
        "convert_file",        "cancel_conversion",     "validate_file",      "validate_epsg",
        "classify_from_model", "cancel_classification", "get_file_serve_url",
    };
    return names;
}

// For example, group "fs" with command "read_file" gives "plugin:fs|read_file".
std::string command_id(std::string_view group, std::string_view command) {
    std::string id = "plugin:";
    id += group;
    id += '|';
    id += command;
    return id;
}

// A linear scan that builds one id string for each table entry. "plugin:fs|read_file" is granted,
// but "fs|read_file" and a bare "read_file" are not. An application name is checked first.
bool is_granted(std::string_view name) {
    const auto& app = application_commands();
    if (std::find(app.begin(), app.end(), name) != app.end()) return true;
    for (const auto& g : granted_groups()) {
        for (auto c : g.commands) {
            if (command_id(g.name, c) == name) return true;
        }
    }
    return false;
}

}  // namespace tevo::shell
