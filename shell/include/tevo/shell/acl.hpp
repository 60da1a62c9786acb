// Access control of the page bridge: a call goes through only when the frame
// that sent it is the main frame of the window "main" and its origin is one
// of the contexts: the hosted client, any subdomain of it, the application's
// own pages, and in development builds only, the development server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tevo/common/expected.hpp"

namespace tevo::shell {

// "Command {} not allowed by ACL"
std::string not_allowed_text(std::string_view command);

struct Origin {
    std::string scheme;  // lowercase
    std::string host;    // lowercase, IPv6 addresses without brackets
    int port = -1;       // the scheme's default when the address names none; -1 when it has none
    bool operator==(const Origin&) const = default;
};

// The origin of an absolute hierarchical address ("scheme://host[:port]/...");
// nothing for opaque addresses (about:, data:, blob:) and malformed ones.
std::optional<Origin> parse_origin(std::string_view uri);

// The window every grant is limited to.
inline constexpr std::string_view kGrantedWindow = "main";
// The origin of the application's own pages.
inline constexpr std::string_view kOwnPagesUrl = "tevo://localhost/";

class AccessControl {
public:
    // Fails when a location is not an absolute http(s) address. Without
    // `dev_url` (a release build) the development server is no context: any
    // local program may listen on its port.
    static Expected<AccessControl, std::string> create(const std::string& frontend_url,
                                                       const std::optional<std::string>& dev_url);

    // Whether a document at `uri` belongs to one of the contexts.
    bool origin_allowed(std::string_view uri) const;
    // Whether a call may go through.
    bool allows(std::string_view frame_uri, bool main_frame, std::string_view window_label) const;
    // Whether a frame may navigate to `uri`: the contexts, and the blank
    // documents that a page makes for itself.
    bool navigation_allowed(std::string_view uri) const;

private:
    Origin frontend_;
    std::optional<Origin> dev_;
    Origin own_;
};

}  // namespace tevo::shell
