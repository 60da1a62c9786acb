#include "tevo/shell/config.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "tevo/shell/build_config.hpp"

namespace tevo::shell {
namespace {

// The extension sits beside the executable; a build tree also knows its
// own folder.
std::string find_web_extension_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto beside = exe.parent_path() / "tevo-webext";
        if (std::filesystem::is_directory(beside, ec)) return beside.string();
    }
    return TEVO_BUILD_WEBEXT_DIR;
}

}  // namespace

Config build_config(bool development) {
    Config c;
    c.product_name = "Tevo Desktop";
    c.identifier = "com.zk.tevo-desktop";
    c.version = TEVO_BUILD_VERSION;
    c.description = "Tevo Desktop Application";
    c.frontend_url = TEVO_BUILD_FRONTEND_URL;
    c.dev_url = TEVO_BUILD_DEV_URL;
    c.development = development;
    c.window = WindowConfig{"main", "Tevo Desktop", "index.html", 1280, 800, 800, 600};
    c.web_extension_dir = find_web_extension_dir();
    return c;
}

Config build_config() { return build_config(TEVO_DEV_BUILD != 0); }

const std::string& frontend_location(const Config& config) {
    return config.development ? config.dev_url : config.frontend_url;
}

std::string resolve_url(const std::string& base, const std::string& path) {
    if (path.find("://") != std::string::npos) return path;
    // Relative to the folder of `base`: drop anything after its last "/"
    // that follows the authority.
    std::string root = base;
    auto scheme_end = root.find("://");
    auto path_start = scheme_end == std::string::npos ? 0 : root.find('/', scheme_end + 3);
    if (path_start == std::string::npos) {
        root += '/';
    } else {
        root.erase(root.rfind('/') + 1);
    }
    std::string rel = path;
    if (!rel.empty() && rel.front() == '/') {
        // Absolute path: replace the whole path of `base`.
        auto authority_end = scheme_end == std::string::npos ? 0 : root.find('/', scheme_end + 3);
        root.erase(authority_end);
        return root + rel;
    }
    return root + rel;
}

}  // namespace tevo::shell
