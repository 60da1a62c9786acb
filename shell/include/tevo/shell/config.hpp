// What the application knows about itself, fixed when it is built: identity,
// its one window and where its web client lives.
#pragma once

#include <string>

namespace tevo::shell {

struct WindowConfig {
    std::string label;
    std::string title;
    // The page: a path resolved against the frontend location, or an
    // absolute address.
    std::string url;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

struct Config {
    std::string product_name;
    std::string identifier;
    std::string version;
    std::string description;
    // Root address of the hosted web client.
    std::string frontend_url;
    // Root address of the local development server.
    std::string dev_url;
    // Development builds load the development server, and only they grant
    // it the page's access.
    bool development = false;
    WindowConfig window;
    // Folder that holds the web-process extension module.
    std::string web_extension_dir;
};

// The configuration of this build; `development` chooses the location the
// window loads.
Config build_config(bool development);
// The configuration of this build with the build's own choice of location.
Config build_config();

// The location the window loads from: the development server in a
// development build, the hosted client otherwise.
const std::string& frontend_location(const Config& config);
// `path` resolved against `base` (an address ending in "/" or not): an
// absolute address is kept as it is.
std::string resolve_url(const std::string& base, const std::string& path);

}  // namespace tevo::shell
