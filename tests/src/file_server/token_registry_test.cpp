/*
 * Tests the serve tokens and their registry, reached through get_file_serve_url. The tests cover
 * the shape of each token and how evenly its letters are drawn, that repeated calls for one exact
 * path give one URL and one registry entry, and that URLs made from several threads at once each
 * resolve back to the path they were asked for. FileServerState carries the shared registry and
 * the port that appears in each URL.
 */
#include "tevo/file_server/token_registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace tevo::file_server {
namespace {

TEST(TokenRegistryTest, TokensAre24LettersDrawnUniformly) {
    constexpr int kTokens = 12000;
    // Letter totals indexed by c - 'a', so 'a' counts at 0 and 'z' at 25.
    std::array<long, 26> counts{};
    std::set<std::string> seen;
    for (int i = 0; i < kTokens; ++i) {
        const std::string t = new_serve_token();
        ASSERT_EQ(t.size(), 24u);
        for (char c : t) {
            ASSERT_TRUE(c >= 'a' && c <= 'z') << t;
            ++counts[static_cast<size_t>(c - 'a')];
        }
        seen.insert(t);
    }
    // With 26^24 possible tokens, a repeat among 12000 would mean the draw is not random.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kTokens));
    // Chi-square over the 26 letters (25 degrees of freedom): 80 lies far
    // beyond chance (p < 1e-7), yet a plain byte % 26 lands near 700 here.
    const double expected = kTokens * 24 / 26.0;
    double chi2 = 0;
    // Expected per letter is 12000 * 24 / 26 ≈ 11076.9. A letter seen 11200 times adds 123.1² /
    // 11076.9 ≈ 1.37 to the sum.
    for (long n : counts) chi2 += (n - expected) * (n - expected) / expected;
    EXPECT_LT(chi2, 80.0);
}

TEST(TokenRegistryTest, OneTokenPerDistinctPath) {
    // The port 4321 shows up only in the URL text that url_shape checks.
    FileServerState state{std::make_shared<TokenRegistry>(), 4321};
    const std::regex url_shape("http://127\\.0\\.0\\.1:4321/[a-z]{24}");

    const std::string first = get_file_serve_url(state, "/data/a.las");
    EXPECT_TRUE(std::regex_match(first, url_shape)) << first;
    // A second call for the same path reuses its token rather than adding an entry.
    EXPECT_EQ(get_file_serve_url(state, "/data/a.las"), first);
    EXPECT_EQ(state.tokens->size(), 1u);

    // Any byte of difference is another path.
    const std::vector<std::string> others = {"/data/A.las", "/data/a.las/", "data/a.las", "/data/./a.las", "",
                                             " /data/a.las"};
    std::set<std::string> urls = {first};
    for (const auto& path : others) {
        const std::string url = get_file_serve_url(state, path);
        EXPECT_TRUE(std::regex_match(url, url_shape)) << url;
        urls.insert(url);
        // The token is the text after the last '/', and lookup must return the exact path it was
        // made for.
        EXPECT_EQ(state.tokens->lookup(url.substr(url.rfind('/') + 1)), path);
    }
    // Six other spellings plus the first path give seven distinct URLs and seven entries.
    EXPECT_EQ(urls.size(), others.size() + 1);
    EXPECT_EQ(state.tokens->size(), others.size() + 1);
}

TEST(TokenRegistryTest, ConcurrentCallsAlwaysHandOutRegisteredTokens) {
    FileServerState state{std::make_shared<TokenRegistry>(), 1};
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> urls(8);
    for (size_t t = 0; t < urls.size(); ++t)
        threads.emplace_back([&, t] {
            // 8 threads × 200 calls over 50 paths, so each path is asked for 32 times, 4 times by
            // each thread.
            for (int i = 0; i < 200; ++i) urls[t].push_back(get_file_serve_url(state, "/p" + std::to_string(i % 50)));
        });
    for (auto& th : threads) th.join();
    for (size_t t = 0; t < urls.size(); ++t)
        for (size_t i = 0; i < urls[t].size(); ++i) {
            const auto& url = urls[t][i];
            // Threads push in order, so index i was a request for "/p" + i % 50. Only that each
            // token resolves is checked, not that threads got equal tokens.
            EXPECT_EQ(state.tokens->lookup(url.substr(url.rfind('/') + 1)), "/p" + std::to_string(i % 50));
        }
}

}  // namespace
}  // namespace tevo::file_server
