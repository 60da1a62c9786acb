// The file server's log line for a fault that ended a connection early.
#pragma once

#include <string>

#include "tevo/file_server/file_server.hpp"

namespace tevo::file_server {

// "file_server: {description}\n" to `options.log`, or else to standard error
// in one write.
void write_log(const ServerOptions& options, const std::string& description);

}  // namespace tevo::file_server
