/*
 * Parses web addresses into origins (lower-cased scheme and host, plus a port that falls back to
 * the scheme's default) and decides from them which frames may call commands and where frames may
 * go. AccessControl::create turns the frontend location and the optional development location into
 * origins, refusing any that is not http or https. origin_allowed matches a URI against those
 * origins, the shell's own pages, and subdomains of the frontend host. allows also requires the
 * call to come from the main frame of the granted window, and navigation_allowed adds the two
 * blank about: pages.
 */
#include "tevo/shell/acl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "tevo/common/text.hpp"

namespace tevo::shell {

// The error a refused call answers with, naming the command as the page sent it.
std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

namespace {

// The port an origin takes when its address gives none; -1 for every other scheme.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return -1;
}

// A scheme must start with a letter and then use only letters, digits, '+', '-' or '.'; an empty
// one fails.
bool valid_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
    return std::all_of(s.begin(), s.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// ':' is accepted so that a bracketed IPv6 host such as "::1" passes; an empty host fails.
bool valid_host(std::string_view h) {
    if (h.empty()) return false;
    return std::all_of(h.begin(), h.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':'; });
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    Origin o;
    o.scheme = text::ascii_lower(uri.substr(0, colon));
    if (!valid_scheme(o.scheme)) return std::nullopt;
    auto rest = uri.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    // The authority ends at the first '/', '?', '#' or backslash, whichever comes first.
    auto authority = rest.substr(0, rest.find_first_of("/?#\\"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    std::string_view port;
    // Bracketed IPv6, e.g. "[::1]:3000" gives host "::1" and port "3000"; any text after ']' other
    // than ":port" is refused.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        // Without brackets the port follows the last ':', and a host that still holds a ':' is
        // refused, so bare IPv6 addresses fail.
        auto pc = authority.rfind(':');
        host = authority.substr(0, pc);
        if (pc != std::string_view::npos) port = authority.substr(pc + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    o.host = text::ascii_lower(host);
    if (!valid_host(o.host)) return std::nullopt;
    if (port.empty()) {
        o.port = default_port(o.scheme);
    } else {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        o.port = std::stoi(std::string(port));
        if (o.port > 65535) return std::nullopt;
    }
    return o;
}

Expected<AccessControl, std::string> AccessControl::create(const std::string& frontend_url,
                                                           const std::optional<std::string>& dev_url) {
    AccessControl acl;
    auto web_origin = [](const std::string& url, const char* what) -> Expected<Origin, std::string> {
        auto o = parse_origin(url);
        if (!o || (o->scheme != "http" && o->scheme != "https"))
            return unexpected(fmt::format("the {} location \"{}\" is not an http or https address", what, url));
        return *o;
    };
    auto f = web_origin(frontend_url, "frontend");
    if (!f) return unexpected(f.error());
    acl.frontend_ = *f;
    if (dev_url) {
        auto d = web_origin(*dev_url, "development");
        if (!d) return unexpected(d.error());
        acl.dev_ = *d;
    }
    // The shell's own pages count as a third allowed origin.
    acl.own_ = *parse_origin(kOwnPagesUrl);
    return acl;
}

bool AccessControl::origin_allowed(std::string_view uri) const {
    auto o = parse_origin(uri);
    if (!o) return false;
    if (*o == frontend_ || *o == own_ || (dev_ && *o == *dev_)) return true;
    // Any subdomain of the hosted client's domain, same scheme and port.
    const std::string suffix = "." + frontend_.host;
    // With frontend host "example.com", "app.example.com" passes, while "badexample.com" fails
    // because the suffix starts with a dot, and the host itself fails the length test.
    return o->scheme == frontend_.scheme && o->port == frontend_.port && o->host.size() > suffix.size() &&
           o->host.ends_with(suffix);
}

bool AccessControl::allows(std::string_view frame_uri, bool main_frame, std::string_view window_label) const {
    // All three must hold: a subframe or another window is refused even at an allowed origin.
    return main_frame && window_label == kGrantedWindow && origin_allowed(frame_uri);
}

bool AccessControl::navigation_allowed(std::string_view uri) const {
    // The about: pages have no origin under parse_origin, so they are named outright.
    return uri == "about:blank" || uri == "about:srcdoc" || origin_allowed(uri);
}

}  // namespace tevo::shell
