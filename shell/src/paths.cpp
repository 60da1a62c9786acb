/*
 * Handles POSIX-style path strings for the page's path commands. It works on text alone, except
 * that resolve uses the process's working directory and resolve_directory looks up the user's
 * folders through GLib. `segments` splits on '/' and drops empty pieces. `path_normalize` folds
 * "." and ".." over those segments, and join and resolve build on it. `path_command` decodes the
 * arguments and dispatches by command name.
 */
#include "tevo/shell/paths.hpp"

#include <glib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "tevo/app/args.hpp"

namespace tevo::shell {
namespace {

// Empty pieces between slashes are skipped, and the loop runs to i == size so the last segment is
// kept: "/a//b/" gives ["a","b"].
std::vector<std::string_view> segments(std::string_view p) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= p.size()) {
        auto j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        if (j > i) out.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// A lone "/" is kept: "a//" becomes "a", "/" stays "/".
std::string_view strip_trailing_slashes(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
}

}  // namespace

// Examples: "a/./b/../c" gives "a/c", "../x/.." gives "..", "/.." gives "/", "a/.." gives ".", and
// "a/../" gives "./". A trailing slash survives.
std::string path_normalize(std::string_view path) {
    if (path.empty()) return ".";
    const bool absolute = path.front() == '/';
    const bool trailing = path.back() == '/';
    std::vector<std::string_view> kept;
    for (auto s : segments(path)) {
        if (s == ".") continue;
        if (s == "..") {
            // A leading ".." of a relative path cannot be folded and is kept. At the root of an
            // absolute path it is dropped.
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(s);
            }
            continue;
        }
        kept.push_back(s);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out += kept[i];
    }
    if (out.empty()) return absolute ? "/" : (trailing ? "./" : ".");
    if (trailing && out != "/") out += '/';
    return out;
}

// Empty parts are skipped, and a later absolute part does not restart the path: {"a","","/b"}
// becomes "a//b" and then "a/b".
std::string path_join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += p;
    }
    return path_normalize(joined);
}

// Walks the parts from last to first, prepending each one, and stops at the first absolute one.
// With cwd "/home", {"/x","y","/z","w"} gives "/z/w", and {"a",".."} gives "/home/a/.." and then
// "/home".
std::string path_resolve(const std::vector<std::string>& parts, const std::string& cwd) {
    std::string acc;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->empty()) continue;
        acc = acc.empty() ? *it : *it + "/" + acc;
        if (it->front() == '/') break;
    }
    if (acc.empty() || acc.front() != '/') acc = acc.empty() ? cwd : cwd + "/" + acc;
    auto n = path_normalize(acc);
    // A trailing slash is dropped unless the result is the root.
    if (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
}

// "/a/b.txt/" with ext ".txt" gives "b". The ext is removed only when the base is longer than it,
// so ".txt" with ext ".txt" stays ".txt". The root gives "".
std::string path_basename(std::string_view path, std::string_view ext) {
    auto p = strip_trailing_slashes(path);
    if (p == "/") return "";
    auto slash = p.rfind('/');
    std::string base(slash == std::string_view::npos ? p : p.substr(slash + 1));
    if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.resize(base.size() - ext.size());
    return base;
}

// "/a//b/" gives "/a", "a" gives ".", and "/a" and "/" both give "/".
std::string path_dirname(std::string_view path) {
    if (path.empty()) return ".";
    auto p = strip_trailing_slashes(path);
    auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(strip_trailing_slashes(p.substr(0, slash)));
}

// "archive.tar.gz" gives ".gz", ".bashrc" gives "" because its only dot is first, and "a." gives
// ".".
std::string path_extname(std::string_view path) {
    auto base = path_basename(path);
    auto dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return base.substr(dot);
}

namespace {

// Falls back to "/" when the working directory cannot be read.
std::string current_dir() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string("/") : p.string();
}

// Null when GLib knows no such folder. `path_command` then reports the name as an unknown variant.
std::optional<std::string> special(GUserDirectory d) {
    const char* p = g_get_user_special_dir(d);
    if (p == nullptr) return std::nullopt;
    return std::string(p);
}

// The user's standard folders by the names the page uses.
std::optional<std::string> base_directory(std::string_view name, const std::string& identifier) {
    // All four folders are looked up on every call, even for names that use none of them.
    const std::string home = g_get_home_dir();
    const std::string data = g_get_user_data_dir();
    const std::string config = g_get_user_config_dir();
    const std::string cache = g_get_user_cache_dir();
    if (name == "Home") return home;
    if (name == "Temp") return std::string(g_get_tmp_dir());
    if (name == "Data" || name == "LocalData") return data;
    if (name == "Config") return config;
    if (name == "Cache") return cache;
    // The identifier is appended as a subfolder: with identifier "id", AppData becomes
    // "<data>/id".
    if (name == "AppData" || name == "AppLocalData") return data + "/" + identifier;
    if (name == "AppConfig") return config + "/" + identifier;
    if (name == "AppCache") return cache + "/" + identifier;
    if (name == "AppLog") return data + "/" + identifier + "/logs";
    if (name == "Desktop") return special(G_USER_DIRECTORY_DESKTOP);
    if (name == "Document") return special(G_USER_DIRECTORY_DOCUMENTS);
    if (name == "Download") return special(G_USER_DIRECTORY_DOWNLOAD);
    if (name == "Audio") return special(G_USER_DIRECTORY_MUSIC);
    if (name == "Picture") return special(G_USER_DIRECTORY_PICTURES);
    if (name == "Public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    if (name == "Video") return special(G_USER_DIRECTORY_VIDEOS);
    if (name == "Template") return special(G_USER_DIRECTORY_TEMPLATES);
    if (name == "Runtime") return std::string(g_get_user_runtime_dir());
    if (name == "Font") return data + "/fonts";
    if (name == "Executable") return home + "/.local/bin";
    if (name == "Resource") {
        std::error_code ec;
        // The folder holding the running executable, read from /proc/self/exe. If the link cannot
        // be read, the name falls through to null.
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) return exe.parent_path().string();
    }
    return std::nullopt;
}

// Quoted in the error for an unknown directory name.
constexpr std::string_view kDirectories =
    "`Audio`, `Cache`, `Config`, `Data`, `LocalData`, `Document`, `Download`, `Picture`, `Public`, `Video`, "
    "`Resource`, `Temp`, `AppConfig`, `AppData`, `AppLocalData`, `AppCache`, `AppLog`, `Desktop`, "
    "`Executable`, `Font`, `Home`, `Runtime`, `Template`";

app::Decoded<std::vector<std::string>> decode_strings(const app::Json& v) {
    return app::decode_array(v, app::decode_path);
}

}  // namespace

app::CommandResult path_command(std::string_view command, const app::Json& args, const std::string& identifier) {
    // Both commands take a "paths" array. join stays relative when its parts are relative, while
    // resolve always gives an absolute path.
    if (command == "join" || command == "resolve") {
        auto parts = app::required_arg(args, "paths", command, decode_strings);
        if (!parts) return unexpected(parts.error());
        if (command == "join") return app::Json(path_join(*parts));
        return app::Json(path_resolve(*parts, current_dir()));
    }
    if (command == "resolve_directory") {
        auto dir = app::required_string(args, "directory", command);
        if (!dir) return unexpected(dir.error());
        auto sub = app::optional_path(args, "path", command);
        if (!sub) return unexpected(sub.error());
        auto base = base_directory(*dir, identifier);
        if (!base) {
            return unexpected(app::invalid_args_text(
                "directory", command, fmt::format("unknown variant `{}`, expected one of {}", *dir, kDirectories)));
        }
        // A missing or empty "path" returns the base as it stands, not normalized. Otherwise the
        // two are joined and normalized.
        if (!*sub || (*sub)->empty()) return app::Json(*base);
        return app::Json(path_join({*base, **sub}));
    }
    // The remaining commands all take a single "path".
    auto path = app::required_path(args, "path", command);
    if (!path) return unexpected(path.error());
    if (command == "basename") {
        auto ext = app::optional_string(args, "ext", command);
        if (!ext) return unexpected(ext.error());
        return app::Json(path_basename(*path, ext->value_or("")));
    }
    if (command == "dirname") return app::Json(path_dirname(*path));
    if (command == "extname") return app::Json(path_extname(*path));
    // Absolute means only a leading '/'.
    if (command == "is_absolute") return app::Json(!path->empty() && path->front() == '/');
    if (command == "normalize") return app::Json(path_normalize(*path));
    return unexpected(app::command_not_found_text(command));
}

}  // namespace tevo::shell
