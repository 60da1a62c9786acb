// A tiny HTTP server for the end-to-end test: serves the development page's
// files from one folder, a JSON text at /params.json, and keeps what the
// page POSTs to /report?role=NAME.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tevo::testing {

class DevServer {
public:
    DevServer(std::string root, std::string params_json);
    ~DevServer();
    // Binds 127.0.0.1:`port`, waiting up to `patience_s` while another run
    // holds the port; then serves on a thread of its own.
    bool start(int port, int patience_s);
    // The body the page reported under `role`, once it arrived.
    std::optional<std::string> report(const std::string& role);
    // Every path that was requested, in order.
    std::vector<std::string> requests();

private:
    void serve(int fd);

    std::string root_;
    std::string params_;
    int listener_ = -1;
    std::thread thread_;
    std::vector<std::thread> connections_;
    std::mutex mutex_;
    std::map<std::string, std::string> reports_;
    std::vector<std::string> requests_;
};

}  // namespace tevo::testing
