// tevo-bench serve FILE
//   Starts the loopback file server, registers FILE and prints its URL; then
//   serves until killed.
// tevo-bench serve-load URL [--clients N] [--requests N] [--range BYTES] [--runs N] [--size BYTES]
//   Fetches random byte ranges of URL (a file of --size bytes) from N
//   clients at once, one connection per request, and prints the median
//   throughput over the runs. Works against any HTTP/1.1 server, so the same
//   load measures a reference server in the same script.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "registry.hpp"
#include "tevo/file_server/file_server.hpp"

namespace tevo::bench {
namespace {

// Launches the loopback file server, prints the URL for FILE and then blocks in pause, so the
// process ends only by a signal.
int serve(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: tevo-bench serve FILE\n");
        return 2;
    }
    auto state = file_server::launch_file_server();
    if (!state) {
        std::fprintf(stderr, "%s\n", state.error().c_str());
        return 1;
    }
    std::printf("%s\n", file_server::get_file_serve_url(*state, args[0]).c_str());
    // Flushing matters when stdout is a pipe: without it the URL would stay in the buffer while
    // the process sleeps.
    std::fflush(stdout);
    for (;;) ::pause();
}

// The port and the request target, which keeps its leading slash.
struct Url {
    uint16_t port = 0;
    std::string target;
};

bool parse_url(const std::string& url, Url& out) {
    const std::string prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix)) return false;
    const size_t slash = url.find('/', prefix.size());
    if (slash == std::string::npos) return false;
    out.port = static_cast<uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
    out.target = url.substr(slash);
    return true;
}

// One ranged GET on a fresh connection; the body's byte count, or -1.
long long fetch(const Url& url, uint64_t start, uint64_t length, std::vector<char>& buf) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(url.port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // The Range end is inclusive: start 100 and length 10 ask for bytes=100-109. Connection: close
    // makes the server end the body by closing, which is what ends the receive loop.
    const std::string req = "GET " + url.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: bytes=" +
                            std::to_string(start) + "-" + std::to_string(start + length - 1) + "\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return -1;
    }
    std::string head;
    long long body = 0;
    bool in_body = false;
    for (;;) {
        // The loop runs until the peer closes or recv fails. Header bytes build up in head until
        // the blank line, and any status other than 206 stops without a body.
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (in_body) {
            body += n;
            continue;
        }
        head.append(buf.data(), static_cast<size_t>(n));
        const size_t blank = head.find("\r\n\r\n");
        if (blank == std::string::npos) continue;
        if (!head.starts_with("HTTP/1.1 206")) break;
        // Bytes that came after the blank line in the same recv already belong to the body.
        body = static_cast<long long>(head.size() - blank - 4);
        in_body = true;
    }
    ::close(fd);
    // Only a complete body counts; a short or long one returns -1 like a failed connection.
    return in_body && body == static_cast<long long>(length) ? body : -1;
}

int serve_load(const std::vector<std::string>& args) {
    Url url;
    int clients = 1, runs = 5;
    long long requests = 2048, range = 1 << 20, size = 0;
    // Options start after the URL and are read in pairs; unrecognized names are skipped without
    // error.
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
        const std::string& k = args[i];
        const long long v = std::stoll(args[i + 1]);
        if (k == "--clients") clients = static_cast<int>(v);
        else if (k == "--requests") requests = v;
        else if (k == "--range") range = v;
        else if (k == "--runs") runs = static_cast<int>(v);
        else if (k == "--size") size = v;
    }
    if (args.empty() || !parse_url(args[0], url) || size < range || clients < 1 || runs < 1) {
        std::fprintf(stderr,
                     "usage: tevo-bench serve-load http://127.0.0.1:PORT/PATH --size BYTES [--clients N] "
                     "[--requests N] [--range BYTES] [--runs N]\n");
        return 2;
    }
    std::vector<double> mib_per_s;
    for (int run = 0; run < runs; ++run) {
        // Each thread claims a request by incrementing the shared next, so all clients together
        // make exactly `requests` fetches per run, whatever the client count.
        std::atomic<long long> next = 0, bytes = 0, failures = 0;
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                // Seeding from run and client keeps the ranges reproducible; run 2, client 3 seeds
                // 2003.
                std::mt19937_64 rng(static_cast<uint64_t>(run) * 1000 + static_cast<uint64_t>(c));
                std::vector<char> buf(1 << 18);
                while (next++ < requests) {
                    // Starts fall in [0, size − range], so every range lies inside the file; for
                    // size 10 MiB and range 1 MiB, start is at most 9 MiB.
                    const uint64_t start = rng() % static_cast<uint64_t>(size - range + 1);
                    const long long got = fetch(url, start, static_cast<uint64_t>(range), buf);
                    if (got < 0) ++failures;
                    else bytes += got;
                }
            });
        for (auto& t : threads) t.join();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A single failed request aborts the whole measurement instead of lowering the figure.
        if (failures > 0) {
            std::fprintf(stderr, "serve-load: %lld failed requests\n", failures.load());
            return 1;
        }
        mib_per_s.push_back(static_cast<double>(bytes) / (1 << 20) / secs);
    }
    std::sort(mib_per_s.begin(), mib_per_s.end());
    // With an even number of runs this takes the upper of the two middle values; for 4 runs that
    // is index 2.
    const double median = mib_per_s[mib_per_s.size() / 2];
    // Requests per second come from throughput over range size: 512 MiB/s with 1 MiB ranges gives
    // 512.
    std::printf(
        "{\"clients\":%d,\"range\":%lld,\"requests\":%lld,\"runs\":%d,\"median_mib_s\":%.1f,"
        "\"median_req_s\":%.1f}\n",
        clients, range, requests, runs, median, median * (1 << 20) / static_cast<double>(range));
    return 0;
}

// Registers both commands under the names used on the command line.
BenchCommand serve_cmd("serve", "FILE", serve);
BenchCommand serve_load_cmd("serve-load", "URL --size BYTES [--clients N] [--requests N] [--range BYTES] [--runs N]",
                            serve_load);

}  // namespace
}  // namespace tevo::bench
