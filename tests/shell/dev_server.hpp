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
    explicit DevServer(std::string root);
    // The JSON text served at /params.json.
    void set_params(std::string params_json);
    ~DevServer();
    // Takes the machine-wide lock of `port` (a file in the temporary folder,
    // held until the process ends), waiting up to `patience_s` while another
    // run of this test holds it; then binds 127.0.0.1:`port` and serves on a
    // thread of its own. The empty text on success, otherwise why not.
    std::string start(int port, int patience_s);
    // The body the page reported under `role`, once it arrived.
    std::optional<std::string> report(const std::string& role);
    // Every path that was requested, in order.
    std::vector<std::string> requests();

private:
    void serve(int fd);

    std::string root_;
    std::string params_;
    int lock_ = -1;
    int listener_ = -1;
    std::thread thread_;
    std::vector<std::thread> connections_;
    std::mutex mutex_;
    std::map<std::string, std::string> reports_;
    std::vector<std::string> requests_;
};

}  // namespace tevo::testing
