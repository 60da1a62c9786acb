// The loopback HTTP/1.1 file server: one listener on 127.0.0.1 at a port the
// system picks, an accept thread, and one short-lived thread per connection
// that serves exactly one request and closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tevo/app/app_handle.hpp"
#include "tevo/common/expected.hpp"
#include "tevo/file_server/http.hpp"
#include "tevo/file_server/token_registry.hpp"

namespace tevo::file_server {

struct ServerOptions {
    HeadLimits head;
    // Connections served at once; further ones wait in the listen backlog.
    // Each takes two descriptors (its socket and its file): the server keeps
    // to what the process's descriptor limit leaves (see launch_file_server).
    size_t max_connections = 512;
    // How long a client may accept no byte of its answer before the
    // connection ends, so that clients that stop reading cannot hold every
    // connection slot.
    std::chrono::milliseconds write_timeout{30'000};
    // Receives each "file_server: {}\n" line; empty: standard error.
    std::function<void(const std::string& line)> log;
};

// Binds the listener and starts the accept thread; the server runs until the
// process ends. Fails with "file server bind: {os error}" (or the text of the
// step that failed). Raises the process's soft limit of open descriptors to
// its hard limit first, and serves at most as many connections at once as
// that limit leaves room for beside 128 descriptors for the rest of the
// process (the window, the runs).
Expected<FileServerState, std::string> launch_file_server(const ServerOptions& options = {});

// The setup hook: launches the server and registers its `FileServerState`
// with the application's state registry.
Status start_file_server(app::AppHandle& app);

// Serves one request on the connection `fd`, then closes it. Faults that end
// the connection early are logged through `options.log`.
void handle_connection(int fd, const TokenRegistry& tokens, const ServerOptions& options);

}  // namespace tevo::file_server
