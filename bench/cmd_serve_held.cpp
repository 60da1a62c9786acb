// tevo-bench serve-held URL [--idle N] [--stalled N] [--rounds N]
//   The answer time of a new request for 100 bytes of URL (a large file)
//   while N idle connections (default 600, they send nothing) and N stalled
//   clients (default 520, they ask for the whole file and stop reading) hold
//   the server, against the same request with nothing held, in alternating
//   rounds; prints the medians and their ratio. The held clients connect all
//   at once; a stalled client the server has not taken within 5 s does not
//   ask, but still waits in the server's backlog. Works against any HTTP/1.1
//   server on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "registry.hpp"
#include "stats.hpp"

namespace tevo::bench {
namespace {

using Clock = std::chrono::steady_clock;

// How long the held clients have to connect and ask: all connects start at
// once, and a server that leaves connections in its backlog completes them
// only as it accepts.
constexpr auto kHeldConnect = std::chrono::seconds(5);

struct Target {
    uint16_t port = 0;
    std::string path;
};

bool parse_target(const std::string& url, Target& out) {
    const std::string prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix)) return false;
    const size_t slash = url.find('/', prefix.size());
    if (slash == std::string::npos) return false;
    out.port = static_cast<uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
    out.path = url.substr(slash);
    return true;
}

// A socket whose connect has started without waiting for it, or -1.
int start_connect(uint16_t port, int receive_buffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connected socket, or -1 when the connect did not finish in time.
int connect_to(uint16_t port, int receive_buffer, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_text(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Seconds from the connect of a new request to the end of its 206 answer;
// a negative number when it failed or took longer than `limit`.
double answer_seconds(const Target& url, std::chrono::seconds limit) {
    const auto start = Clock::now();
    const int fd = connect_to(url.port, 0, limit);
    if (fd < 0) return -1;
    const std::string request = "GET " + url.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-99\r\n\r\n";
    std::string answer;
    bool ok = send_text(fd, request);
    char buf[4096];
    while (ok) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ok = false;
            break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok && answer.starts_with("HTTP/1.1 206") ? seconds : -1;
}

int serve_held(const std::vector<std::string>& args) {
    Target url;
    int idle = 600, stalled = 520, rounds = 5;
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
        const int v = std::stoi(args[i + 1]);
        if (args[i] == "--idle") idle = v;
        else if (args[i] == "--stalled") stalled = v;
        else if (args[i] == "--rounds") rounds = v;
    }
    if (args.empty() || !parse_target(args[0], url) || rounds < 1) {
        std::fprintf(stderr, "usage: tevo-bench serve-held URL [--idle N] [--stalled N] [--rounds N]\n");
        return 2;
    }
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    const auto limit = std::chrono::seconds(180);
    std::vector<double> alone, held;
    for (int round = 0; round < rounds; ++round) {
        alone.push_back(answer_seconds(url, limit));
        std::vector<int> fds;
        for (int i = 0; i < idle; ++i)
            if (const int fd = start_connect(url.port, 0); fd >= 0) fds.push_back(fd);
        std::vector<pollfd> asking;
        for (int i = 0; i < stalled; ++i)
            if (const int fd = start_connect(url.port, 4096); fd >= 0) {
                fds.push_back(fd);
                asking.push_back(pollfd{fd, POLLOUT, 0});
            }
        // Each stalled client asks once its connect has finished.
        const std::string request = "GET " + url.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        int holding = 0;
        const auto asked_by = Clock::now() + kHeldConnect;
        while (!asking.empty() && Clock::now() < asked_by) {
            if (::poll(asking.data(), asking.size(), 100) <= 0) continue;
            std::vector<pollfd> still;
            for (const auto& p : asking) {
                if (p.revents == 0) {
                    still.push_back(pollfd{p.fd, POLLOUT, 0});
                    continue;
                }
                int err = 0;
                socklen_t len = sizeof err;
                if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 && send_text(p.fd, request))
                    ++holding;
            }
            asking.swap(still);
        }
        // The stalled clients' answers fill the buffers before the request.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        held.push_back(answer_seconds(url, limit));
        std::fprintf(stderr,
                     "round %d: %zu connections held (%d asked and stopped reading), %.3f s alone, %.3f s held\n",
                     round, fds.size(), holding, alone.back(), held.back());
        for (int fd : fds) ::close(fd);
        // The server lets go of the connections before the next round.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    for (const auto& v : {alone, held})
        for (double s : v)
            if (s < 0) {
                std::fprintf(stderr, "serve-held: a request failed or took longer than %lld s\n",
                             static_cast<long long>(limit.count()));
                return 1;
            }
    std::printf(
        "{\"idle\":%d,\"stalled\":%d,\"rounds\":%d,\"median_alone_ms\":%.2f,\"median_held_ms\":%.2f,"
        "\"ratio\":%.2f}\n",
        idle, stalled, rounds, median(alone) * 1e3, median(held) * 1e3, median(held) / median(alone));
    return 0;
}

const BenchCommand kServeHeld("serve-held", "URL [--idle N] [--stalled N] [--rounds N]", serve_held);

}  // namespace
}  // namespace tevo::bench
