// A bare HTTP client over loopback sockets for the file server's tests: sends
// raw request bytes and reads the answer until the server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevo::file_server::testing {

// A connected socket, closed on destruction.
class Connection {
public:
    // `receive_buffer`: the socket's receive buffer in bytes (0: the
    // system's), small for a client that is to stop reading.
    explicit Connection(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Everything until the server closes, or nullopt when `timeout` passes
    // first.
    std::optional<std::string> read_all(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[65536];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0) return out;  // a reset after the answer still counts
            if (n == 0) return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }

    // Whether nothing at all (not even the end) arrives within `wait`.
    bool silent_for(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
    }

private:
    int fd_ = -1;
};

// Sends `request` on a new connection and reads the whole answer.
inline std::string round_trip(std::uint16_t port, std::string_view request) {
    Connection c(port);
    if (!c.ok() || !c.send(request)) return "<no connection>";
    return c.read_all().value_or("<timed out>");
}

}  // namespace tevo::file_server::testing
