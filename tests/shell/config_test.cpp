/*
 * Checks resolve_url against a table of base and path pairs, each with the URL it must give; a
 * failure message names the base and path that produced it.
 */
#include "tevo/shell/config.hpp"

#include <gtest/gtest.h>

namespace tevo::shell {
namespace {

TEST(ResolveUrl, ThePageAgainstTheLocation) {
    struct Case {
        const char* base;
        const char* path;
        const char* url;
    };
    // A base whose path ends in a segment such as start drops it, a leading slash replaces the
    // base's path, and a full URL ignores the base.
    const Case cases[] = {
        {"http://127.0.0.1:3000/", "index.html", "http://127.0.0.1:3000/index.html"},
        {"http://127.0.0.1:3000", "index.html", "http://127.0.0.1:3000/index.html"},
        {"https://x.example/app/", "index.html", "https://x.example/app/index.html"},
        {"https://x.example/app/start", "index.html", "https://x.example/app/index.html"},
        {"https://x.example/app/", "/index.html", "https://x.example/index.html"},
        {"https://x.example/app/", "http://127.0.0.1:3000/x.html", "http://127.0.0.1:3000/x.html"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_url(c.base, c.path), c.url) << c.base << " + " << c.path;
}

}  // namespace
}  // namespace tevo::shell
