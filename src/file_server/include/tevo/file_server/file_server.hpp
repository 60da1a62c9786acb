// The loopback HTTP/1.1 file server: one listener on 127.0.0.1 at a port the
// system picks, an accept thread that also watches connections until their
// request begins to arrive, and a thread per connection from then on, which
// serves exactly one request and closes.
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
    // Connections served at once (their request has begun to arrive); more
    // wait for a place. Each takes two descriptors (its socket and its file).
    size_t max_connections = 2048;
    // Connections accepted and not yet served: those that have sent nothing
    // cost a descriptor and no thread. Once this many wait, the oldest that
    // has sent nothing for a while is closed to make room for a new one;
    // until then new ones wait in the listen backlog. Both bounds keep to
    // what the process's descriptor limit leaves (see launch_file_server).
    size_t max_waiting = 4096;
    // How long a client may take to accept each 64 KiB of its answer (or
    // what is left of it) before the connection ends, so that clients that
    // stop reading, or read a few bytes now and then, cannot hold the
    // server's places. Zero: no limit.
    std::chrono::milliseconds write_timeout{30'000};
    // Receives each "file_server: {}\n" line; empty: standard error.
    std::function<void(const std::string& line)> log;
};

// Binds the listener and starts the accept thread; the server runs until the
// process ends. Fails with "file server bind: {os error}" (or the text of the
// step that failed). Raises the process's soft limit of open descriptors to
// its hard limit first, and keeps its connections, served and waiting, to
// what that limit leaves room for beside 128 descriptors for the rest of the
// process (the window, the runs): a quarter of the room for connections
// served, the rest for waiting ones.
Expected<FileServerState, std::string> launch_file_server(const ServerOptions& options = {});

// The setup hook: launches the server and registers its `FileServerState`
// with the application's state registry.
Status start_file_server(app::AppHandle& app);

// Serves one request on the connection `fd`, then closes it. Faults that end
// the connection early are logged through `options.log`.
void handle_connection(int fd, const TokenRegistry& tokens, const ServerOptions& options);

}  // namespace tevo::file_server
