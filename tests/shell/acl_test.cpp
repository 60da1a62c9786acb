/*
 * Checks the rules that decide which pages may call commands and where the window may navigate,
 * and the exact list of granted command names. Each access test builds an AccessControl from the
 * hosted client's address and an optional development server address. It then asks allows with a
 * page address, a main-frame flag and a window label, or navigation_allowed with an address alone.
 * Table rows pair inputs with the expected answer, and a failing row prints its own inputs.
 */
#include "tevo/shell/acl.hpp"

#include <gtest/gtest.h>

#include "tevo/shell/grants.hpp"

namespace tevo::shell {
namespace {

AccessControl make_acl() {
    auto acl = AccessControl::create("https://tevo.example/", "http://127.0.0.1:3000/");
    EXPECT_TRUE(acl) << acl.error();
    return *acl;
}

// One row: the page's address, whether it is the main frame, the window label, and whether a call
// from it is allowed.
struct CallCase {
    const char* uri;
    bool main_frame;
    const char* label;
    bool allowed;
};

TEST(AccessControl, AdmitsOnlyTheFourContextsInTheMainFrameOfWindowMain) {
    // Allowed are the hosted host in any letter case and at its default port 443, its subdomains
    // over https only, the development server at its exact origin, and the tevo scheme. Everything
    // else is refused, including a subframe and any label but "main", which is compared with its
    // letter case.
    const CallCase cases[] = {
        {"https://tevo.example/index.html", true, "main", true},
        {"https://TEVO.example:443/x?y#z", true, "main", true},  // letter case, the default port
        {"https://app.tevo.example/", true, "main", true},       // a subdomain
        {"https://a.b.tevo.example/", true, "main", true},
        {"http://127.0.0.1:3000/index.html", true, "main", true},  // development server
        {"tevo://localhost/index.html", true, "main", true},       // own pages
        {"http://app.tevo.example/", true, "main", false},         // subdomain, other scheme
        {"https://eviltevo.example/", true, "main", false},        // suffix without a dot
        {"https://tevo.example.evil.com/", true, "main", false},
        {"https://tevo.example@evil.com/", true, "main", false},  // user info, then the real host
        {"https://tevo.example:8443/", true, "main", false},
        {"http://localhost:3000/index.html", true, "main", false},  // same server, other origin
        {"http://127.0.0.1:3001/", true, "main", false},
        {"http://127.0.0.1/", true, "main", false},
        {"about:srcdoc", false, "main", false},
        {"about:blank", true, "main", false},
        {"data:text/html,<p>x</p>", true, "main", false},
        {"blob:http://127.0.0.1:3000/1f1e", true, "main", false},
        {"", true, "main", false},
        {"https://tevo.example/", false, "main", false},  // a subframe, even of the right origin
        {"https://tevo.example/", true, "second", false},
        {"https://tevo.example/", true, "Main", false},
    };
    const auto acl = make_acl();
    for (const auto& c : cases) {
        EXPECT_EQ(acl.allows(c.uri, c.main_frame, c.label), c.allowed)
            << c.uri << " main_frame=" << c.main_frame << " label=" << c.label;
    }
}

// Navigation takes the same contexts as calls, and also the blank documents about:blank and
// about:srcdoc, which allows refuses as callers.
TEST(AccessControl, NavigationStaysWithinTheContextsAndBlankDocuments) {
    const auto acl = make_acl();
    EXPECT_TRUE(acl.navigation_allowed("http://127.0.0.1:3000/other/page.html"));
    EXPECT_TRUE(acl.navigation_allowed("https://app.tevo.example/"));
    EXPECT_TRUE(acl.navigation_allowed("about:blank"));
    EXPECT_TRUE(acl.navigation_allowed("about:srcdoc"));
    EXPECT_FALSE(acl.navigation_allowed("http://localhost:3000/"));
    EXPECT_FALSE(acl.navigation_allowed("data:text/html,x"));
    EXPECT_FALSE(acl.navigation_allowed("file:///etc/passwd"));
}

// A release build has no development server: a page served on the local
// machine at its port, by whatever program took that port, gets no access,
// and the window does not navigate there. The other contexts stay.
TEST(AccessControl, ReleaseBuildsGrantNothingToTheDevelopmentServer) {
    // nullopt stands for a build without a development server, so only the hosted client and the
    // tevo scheme remain.
    auto release = AccessControl::create("https://tevo.example/", std::nullopt);
    ASSERT_TRUE(release) << release.error();
    const auto development = make_acl();
    struct Case {
        const char* uri;
        bool in_release;
        bool in_development;
    };
    const Case cases[] = {
        {"http://127.0.0.1:3000/index.html", false, true}, {"http://127.0.0.1:3000/other/page.html", false, true},
        {"https://tevo.example/index.html", true, true},   {"https://app.tevo.example/", true, true},
        {"tevo://localhost/index.html", true, true},
    };
    // Each row is checked against both builds and both questions, so calls and navigation must
    // agree for every address.
    for (const auto& c : cases) {
        EXPECT_EQ(release->allows(c.uri, true, "main"), c.in_release) << c.uri;
        EXPECT_EQ(release->navigation_allowed(c.uri), c.in_release) << c.uri;
        EXPECT_EQ(development.allows(c.uri, true, "main"), c.in_development) << c.uri;
        EXPECT_EQ(development.navigation_allowed(c.uri), c.in_development) << c.uri;
    }
}

// Creation fails on an address without a scheme, a development server over ftp, and a port above
// 65535.
TEST(AccessControl, RefusesLocationsThatAreNotWebAddresses) {
    EXPECT_FALSE(AccessControl::create("tevo.example", "http://127.0.0.1:3000/"));
    EXPECT_FALSE(AccessControl::create("https://tevo.example/", "ftp://127.0.0.1:3000/"));
    EXPECT_FALSE(AccessControl::create("https://tevo.example/", "http://127.0.0.1:99999/"));
}

TEST(AccessControl, RefusalText) {
    EXPECT_EQ(not_allowed_text("plugin:fs|read_file"), "Command plugin:fs|read_file not allowed by ACL");
}

// parse_origin lowercases scheme and host and fills in port 80 for http. It drops user info and
// the brackets of an IPv6 host, and gives -1 for a scheme with no default port. It gives nullopt
// for a bad port, an empty host, or an address without "//".
TEST(ParseOrigin, SchemeHostAndPort) {
    struct Case {
        const char* uri;
        std::optional<Origin> origin;
    };
    const Case cases[] = {
        {"HTTP://Example.COM/a", Origin{"http", "example.com", 80}},
        {"https://example.com:8443", Origin{"https", "example.com", 8443}},
        {"http://[::1]:3000/", Origin{"http", "::1", 3000}},
        {"tevo://localhost/", Origin{"tevo", "localhost", -1}},
        {"http://u:p@h.example/", Origin{"http", "h.example", 80}},
        {"http://h:99999/", std::nullopt},
        {"http://h:x/", std::nullopt},
        {"http:///path", std::nullopt},
        {"mailto:someone@example.com", std::nullopt},
        {"about:blank", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_origin(c.uri), c.origin) << c.uri;
}

// Grants match whole names with their letter case, so an extra "|" segment or a capital letter is
// refused.
TEST(Grants, NamesAreExact) {
    EXPECT_TRUE(is_granted("convert_file"));
    EXPECT_TRUE(is_granted("plugin:fs|read_text_file_lines_next"));
    EXPECT_TRUE(is_granted("plugin:window|internal_toggle_maximize"));
    EXPECT_FALSE(is_granted("Convert_file"));
    EXPECT_FALSE(is_granted("plugin:fs|write_file"));    // the plugin's write commands are not granted
    EXPECT_FALSE(is_granted("plugin:window|set_size"));  // nothing moves or resizes a window
    EXPECT_FALSE(is_granted("plugin:fs|exists|extra"));
}

}  // namespace
}  // namespace tevo::shell
