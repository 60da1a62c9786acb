// The loopback HTTP/1.1 file server: one listener on 127.0.0.1 at a port the
// system picks, an accept thread, and one short-lived thread per connection
// that serves exactly one request and closes.
#pragma once

#include <cstddef>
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
    size_t max_connections = 512;
    // Receives each "file_server: {}\n" line; empty: standard error.
    std::function<void(const std::string& line)> log;
};

// Binds the listener and starts the accept thread; the server runs until the
// process ends. Fails with "file server bind: {os error}" (or the text of the
// step that failed).
Expected<FileServerState, std::string> launch_file_server(const ServerOptions& options = {});

// The setup hook: launches the server and registers its `FileServerState`
// with the application's state registry.
Status start_file_server(app::AppHandle& app);

// Serves one request on the connection `fd`, then closes it. Faults that end
// the connection early are logged through `options.log`.
void handle_connection(int fd, const TokenRegistry& tokens, const ServerOptions& options);

}  // namespace tevo::file_server
