// The file server's shared state: the map from random token to local path
// that file-serve URLs name, and the port the server listens on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tevo::file_server {

inline constexpr size_t kTokenLength = 24;

// Token → path, behind one reader-writer lock. Entries are only ever added;
// a path is kept exactly as it was given.
class TokenRegistry {
public:
    // The token of the first entry whose path equals `path` byte for byte.
    std::optional<std::string> find_token(std::string_view path) const;
    // The path registered under `token`, copied out under the read lock.
    std::optional<std::string> lookup(std::string_view token) const;
    // False, and nothing changed, when the token is already taken.
    bool insert(std::string token, std::string path);
    size_t size() const;

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::string> entries_;
};

// Registered with the application's state registry when the server starts.
struct FileServerState {
    std::shared_ptr<TokenRegistry> tokens;
    std::uint16_t port = 0;
};

// 24 letters 'a'..'z', each uniform and independent, from the kernel's
// cryptographically strong source.
std::string new_serve_token();

// "http://127.0.0.1:{port}/{token}"
std::string file_serve_url(std::uint16_t port, std::string_view token);

// The URL under which the server streams `path`: the token already
// registered for that exact path, or a new one. Never fails; the path is not
// looked at until the URL is requested.
std::string get_file_serve_url(const FileServerState& state, const std::string& path);

}  // namespace tevo::file_server
