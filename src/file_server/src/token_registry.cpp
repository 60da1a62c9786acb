/*
 * Keeps a lock-guarded map from random tokens to file paths and turns it into loopback URLs for
 * serving files. get_file_serve_url first looks for a token already registered for the path and
 * reuses it. Otherwise it draws new tokens until one inserts. Readers share the lock, and insert
 * takes it alone. Tokens are kTokenLength lowercase letters made from kernel random bytes.
 */
#include "tevo/file_server/token_registry.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace tevo::file_server {

// A linear scan over every entry, so its cost grows with the number of registered files; the first
// token found for the path is returned.
std::optional<std::string> TokenRegistry::find_token(std::string_view path) const {
    std::shared_lock lock(mutex_);
    for (const auto& [token, registered] : entries_)
        if (registered == path) return token;
    return std::nullopt;
}

std::optional<std::string> TokenRegistry::lookup(std::string_view token) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(std::string(token));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

// Returns false when the token is already present; the existing mapping is left as it was.
bool TokenRegistry::insert(std::string token, std::string path) {
    std::unique_lock lock(mutex_);
    return entries_.try_emplace(std::move(token), std::move(path)).second;
}

size_t TokenRegistry::size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

namespace {

// Loops because getrandom may return fewer bytes than asked for, and retries on EINTR; any other
// error aborts the process.
void fill_random(unsigned char* dst, size_t n) {
    while (n > 0) {
        ssize_t got = ::getrandom(dst, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Without the kernel's random source no token could be trusted.
            std::fprintf(stderr, "file_server: no random source: %s\n", std::strerror(errno));
            std::abort();
        }
        dst += got;
        n -= static_cast<size_t>(got);
    }
}

}  // namespace

std::string new_serve_token() {
    // 234 = 9 × 26: bytes at or above it are drawn again, so that every letter
    // is equally likely.
    constexpr unsigned kLimit = 234;
    std::string token;
    token.reserve(kTokenLength);
    unsigned char pool[64];
    while (token.size() < kTokenLength) {
        fill_random(pool, sizeof pool);
        for (unsigned char b : pool) {
            // Bytes 234 to 255 are dropped, so each letter gets exactly 9 byte values: byte 27
            // gives 27 % 26 = 1, 'b', and byte 233 gives 25, 'z'.
            if (b >= kLimit) continue;
            token.push_back(static_cast<char>('a' + b % 26));
            if (token.size() == kTokenLength) break;
        }
    }
    return token;
}

// The host is fixed to the IPv4 loopback address, so the URL only reaches the server from this
// machine.
std::string file_serve_url(std::uint16_t port, std::string_view token) {
    return fmt::format("http://127.0.0.1:{}/{}", port, token);
}

std::string get_file_serve_url(const FileServerState& state, const std::string& path) {
    if (auto token = state.tokens->find_token(path)) return file_serve_url(state.port, *token);
    // A handed-out URL must keep naming its file: draw again on the
    // (astronomically unlikely) collision with a registered token.
    for (;;) {
        std::string token = new_serve_token();
        if (state.tokens->insert(token, path)) return file_serve_url(state.port, token);
    }
}

}  // namespace tevo::file_server
