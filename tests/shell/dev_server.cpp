/*
 * Runs a small HTTP server on loopback for the shell tests. start takes a per-port lock file,
 * binds the port and starts an accept thread that gives each connection its own thread running
 * serve. serve reads one request and stores its target. It keeps POST /report bodies by role,
 * answers /params.json with the text from set_params, and otherwise sends a file under root_.
 * mutex_ guards params_, reports_, requests_ and connections_. The destructor shuts the listener
 * so the accept loop ends, then joins every thread.
 */
#include "dev_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tevo::testing {
namespace {

// send may write fewer bytes than asked, so it loops; MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE, and any error just stops the write.
void send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// Any status other than 200 gets the reason Not Found; Connection: close matches serving one
// request per connection.
void answer(int fd, int status, const std::string& type, const std::string& body) {
    std::ostringstream head;
    head << "HTTP/1.1 " << status << (status == 200 ? " OK" : " Not Found") << "\r\n"
         << "Content-Type: " << type << "\r\n"
         << "Content-Length: " << body.size() << "\r\n"
         << "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    send_all(fd, head.str() + body);
}

// Example: /main.js gives text/javascript, while a path with no known ending such as /x.css gives
// application/octet-stream.
std::string content_type(const std::string& path) {
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace

DevServer::DevServer(std::string root) : root_(std::move(root)) {}

void DevServer::set_params(std::string params_json) {
    std::lock_guard lock(mutex_);
    params_ = std::move(params_json);
}

DevServer::~DevServer() {
    // shutdown wakes the accept4 blocked on the listener, so the accept thread returns and can be
    // joined; no connection threads are added after that join.
    if (listener_ >= 0) {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
    }
    if (thread_.joinable()) thread_.join();
    for (auto& t : connections_) t.join();
    if (lock_ >= 0) ::close(lock_);  // and with it the lock
}

std::string DevServer::start(int port, int patience_s) {
    // Runs of this test from other build trees, or from a second ctest, want
    // the same port: they take turns through a lock file. The kernel drops the
    // lock when a run ends, however it ends, so a crashed run blocks nobody.
    const auto lock_path =
        std::filesystem::temp_directory_path() / ("tevo-dev-server-" + std::to_string(port) + ".lock");
    lock_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_ < 0) lock_ = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);  // another user's file
    if (lock_ < 0) return "cannot open " + lock_path.string() + ": " + std::strerror(errno);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(patience_s);
    // LOCK_NB with a 100 ms poll lets the wait give up at the deadline; EINTR just retries.
    while (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return "cannot lock " + lock_path.string() + ": " + std::strerror(errno);
        if (std::chrono::steady_clock::now() > deadline) {
            return "another run of this test kept " + lock_path.string() + " locked for " + std::to_string(patience_s) +
                   " s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    const std::string where = "127.0.0.1:" + std::to_string(port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        // errno is saved first because close may overwrite it.
        const int err = errno;
        ::close(fd);
        return where + " is taken by another program (" + std::strerror(err) +
               "), perhaps a development server of the web client: stop it and run again";
    }
    listener_ = fd;
    thread_ = std::thread([this] {
        for (;;) {
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR) continue;
                return;  // the listener was shut down
            }
            // A connection the browser opened ahead of need may stay silent:
            // one thread each, and a time limit on reads.
            timeval limit{5, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, c] {
                serve(c);
                ::close(c);
            });
        }
    });
    return {};
}

// Reads until the blank line that ends the head, then until the body holds Content-Length bytes; a
// closed connection or the 5 s receive limit ends it without an answer.
void DevServer::serve(int fd) {
    std::string data;
    char buf[8192];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<size_t>(n));
        head_end = data.find("\r\n\r\n");
    }
    std::istringstream head(data.substr(0, head_end));
    std::string method;
    std::string target;
    head >> method >> target;
    size_t length = 0;
    std::string line;
    while (std::getline(head, line)) {
        // The prefix is 15 characters and matched in any case; stoul skips the space and stops at
        // the trailing carriage return, so "Content-Length: 42\r" gives 42.
        if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0)
            length = std::stoul(line.substr(15));
    }
    // Bytes received past the head already belong to the body.
    std::string body = data.substr(head_end + 4);
    while (body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        body.append(buf, static_cast<size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(target);
    }
    // Example: "/report?role=main" gives path "/report", query "role=main" and role "main"; a
    // query without role= is used whole as the role.
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    if (method == "POST" && path == "/report") {
        const std::string role = query.starts_with("role=") ? query.substr(5) : query;
        {
            std::lock_guard lock(mutex_);
            // A later report under the same role replaces the earlier one.
            reports_[role] = body;
        }
        answer(fd, 200, "text/plain", "ok");
        return;
    }
    if (path == "/params.json") {
        std::string params;
        {
            std::lock_guard lock(mutex_);
            params = params_;
        }
        answer(fd, 200, "application/json", params);
        return;
    }
    // Any ".." is refused so the path cannot climb out of root_.
    if (path.find("..") != std::string::npos) {
        answer(fd, 404, "text/plain", "");
        return;
    }
    // The path is appended to root_ as is, and "/" maps to /index.html.
    std::ifstream in(root_ + (path == "/" ? "/index.html" : path), std::ios::binary);
    if (!in) {
        answer(fd, 404, "text/plain", "");
        return;
    }
    std::ostringstream content;
    content << in.rdbuf();
    answer(fd, 200, content_type(path), content.str());
}

// Gives nullopt until a report for role has arrived, so callers poll.
std::optional<std::string> DevServer::report(const std::string& role) {
    std::lock_guard lock(mutex_);
    auto it = reports_.find(role);
    if (it == reports_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> DevServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace tevo::testing
