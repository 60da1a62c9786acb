// The loopback file server over real sockets.
#include "tevo/file_server/file_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "support/oracle.hpp"

namespace tevo::file_server {
namespace {

using testing::Connection;
using testing::round_trip;
using namespace std::chrono_literals;

constexpr std::string_view kCors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Range\r\n"
    "Access-Control-Expose-Headers: Content-Range, Content-Length, Accept-Ranges\r\n"
    "Connection: close\r\n";

// Collects the server's log lines.
class LogRecorder {
public:
    void add(const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    std::vector<std::string> wait_for(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
        return lines_;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

struct TestServer {
    FileServerState state;
    std::shared_ptr<LogRecorder> log = std::make_shared<LogRecorder>();

    explicit TestServer(ServerOptions options = {}) {
        options.log = [log = log](const std::string& line) { log->add(line); };
        auto launched = launch_file_server(options);
        EXPECT_TRUE(launched) << (launched ? "" : launched.error());
        if (launched) state = *launched;
    }
    // The request target for `path`: "/" and its token.
    std::string target(const std::string& path) const {
        const std::string url = get_file_serve_url(state, path);
        return url.substr(url.find('/', std::string_view("http://").size()));
    }
    std::string get(const std::string& target, const std::string& extra_headers = "",
                    const std::string& method = "GET") const {
        return round_trip(state.port,
                          method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
    }
};

// One server per test process, as in the application.
TestServer& server() {
    static TestServer s;
    return s;
}

std::string content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
    return s;
}

std::string write_file(const std::string& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return tevo::testing::scratch_dir(std::string("file_server/") + info->name());
}

std::string ok_200(uint64_t size) {
    return "HTTP/1.1 200 OK\r\n" + std::string(kCors) +
           "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
           "\r\nAccept-Ranges: bytes\r\n\r\n";
}
std::string partial_206(uint64_t start, uint64_t end, uint64_t size) {
    return "HTTP/1.1 206 Partial Content\r\n" + std::string(kCors) +
           "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(end - start + 1) +
           "\r\nContent-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
           std::to_string(size) + "\r\nAccept-Ranges: bytes\r\n\r\n";
}
std::string unsatisfiable_416(uint64_t size) {
    return "HTTP/1.1 416 Range Not Satisfiable\r\n" + std::string(kCors) + "Content-Range: bytes */" +
           std::to_string(size) + "\r\n\r\n";
}
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\n" + std::string(kCors) + "\r\n";
const std::string kNoContent = "HTTP/1.1 204 No Content\r\n" + std::string(kCors) + "\r\n";

class NoEvents : public app::AppHandle {
public:
    void emit(const std::string&, const app::Json&) override {}
};

TEST(FileServerTest, EveryStartRegistersANewPortAndAnEmptyRegistry) {
    NoEvents first, second;
    ASSERT_TRUE(start_file_server(first));
    ASSERT_TRUE(start_file_server(second));
    const auto a = first.states().get<FileServerState>();
    const auto b = second.states().get<FileServerState>();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->port, 0);
    EXPECT_NE(a->port, b->port);
    const std::string target = server().target(write_file(scratch(), "a.bin", "abc"));
    EXPECT_EQ(a->tokens->size(), 0u);
    // A URL of one run means nothing to another.
    EXPECT_EQ(round_trip(a->port, "GET " + target + " HTTP/1.1\r\n\r\n"), kNotFound);
    EXPECT_EQ(round_trip(server().state.port, "GET " + target + " HTTP/1.1\r\n\r\n"), ok_200(3) + "abc");
}

TEST(FileServerTest, RangeValuesOnA1000ByteFile) {
    const std::string bytes = content(1000);
    const std::string target = server().target(write_file(scratch(), "a.bin", bytes));
    struct Case {
        std::string headers;  // request header lines
        int status;           // 200, 206 or 416
        uint64_t start = 0, end = 0;
    };
    const Case cases[] = {
        {"", 200},
        {"Range: bytes=0-99\r\n", 206, 0, 99},
        {"Range: bytes=500-\r\n", 206, 500, 999},
        {"Range: bytes=900-5000\r\n", 206, 900, 999},
        {"Range: bytes=999-999\r\n", 206, 999, 999},
        {"Range: bytes=0-18446744073709551615\r\n", 206, 0, 999},
        {"Range: bytes=1000-\r\n", 416},
        {"Range: bytes=2000-3000\r\n", 416},
        {"Range: bytes=500-100\r\n", 416},
        // A suffix range is the last N bytes.
        {"Range: bytes=-500\r\n", 206, 500, 999},
        {"Range: bytes=-1\r\n", 206, 999, 999},
        {"Range: bytes=-1000\r\n", 206, 0, 999},
        {"Range: bytes=-5000\r\n", 206, 0, 999},
        {"Range: bytes=-0\r\n", 416},
        // Parts that do not read as numbers fall back to the file's ends.
        {"Range: bytes=-\r\n", 206, 0, 999},
        {"Range: bytes=0-10,20-30\r\n", 206, 0, 999},
        {"Range: bytes=x-10\r\n", 206, 0, 10},
        {"Range: bytes=18446744073709551616-\r\n", 206, 0, 999},
        {"Range: bytes=   10-19  \r\n", 206, 10, 19},
        // Not a byte range: the whole file.
        {"Range: items=0-5\r\n", 200},
        {"Range: Bytes=0-5\r\n", 200},
        // The header name in any letter case, the value trimmed; the last
        // Range line counts; a line starting with white space is no header.
        {"rAnGe:   bytes=0-9  \r\n", 206, 0, 9},
        {"Range: bytes=0-9\r\nRANGE: bytes=20-29\r\n", 206, 20, 29},
        {" Range: bytes=0-9\r\n", 200},
        {"X-Range: bytes=0-9\r\n", 200},
    };
    for (const auto& c : cases) {
        std::string expected;
        if (c.status == 200) expected = ok_200(1000) + bytes;
        if (c.status == 206) expected = partial_206(c.start, c.end, 1000) + bytes.substr(c.start, c.end - c.start + 1);
        if (c.status == 416) expected = unsatisfiable_416(1000);
        EXPECT_EQ(server().get(target, c.headers), expected) << c.headers;
    }
}

TEST(FileServerTest, MethodsAndTargets) {
    const std::string bytes = content(1000);
    const std::string target = server().target(write_file(scratch(), "a.bin", bytes));
    const std::string token = target.substr(1);
    const std::string unknown = "/" + std::string(24, 'q');
    struct Case {
        std::string method, target, headers, expected;
    };
    const Case cases[] = {
        {"HEAD", target, "", ok_200(1000)},
        {"HEAD", target, "Range: bytes=0-99\r\n", partial_206(0, 99, 1000)},
        {"HEAD", target, "Range: bytes=5000-\r\n", unsatisfiable_416(1000)},
        {"OPTIONS", target, "", kNoContent},
        {"OPTIONS", unknown, "", kNoContent},
        {"OPTIONS", "*", "Range: bytes=0-1\r\n", kNoContent},
        // Every other method is served as GET.
        {"POST", target, "Range: bytes=0-1\r\n", partial_206(0, 1, 1000) + bytes.substr(0, 2)},
        {"get", target, "", ok_200(1000) + bytes},
        {"head", target, "", ok_200(1000) + bytes},
        {"options", unknown, "", kNotFound},
        // Leading slashes are dropped; anything else is part of the token.
        {"GET", "//" + token, "", ok_200(1000) + bytes},
        {"GET", token, "", ok_200(1000) + bytes},
        {"GET", target + "?v=1", "", kNotFound},
        {"GET", target + "/", "", kNotFound},
        {"GET", unknown, "", kNotFound},
        {"GET", "/", "", kNotFound},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server().get(c.target, c.headers, c.method), c.expected) << c.method << " " << c.target;

    // Unicode white space separates the pieces of the request line too.
    EXPECT_EQ(round_trip(server().state.port, "HEAD\xC2\xA0" + target + "\xE3\x80\x80HTTP/1.1\r\n\r\n"), ok_200(1000));
    // A request line alone, ended by the end of input, is still answered.
    Connection c(server().state.port);
    ASSERT_TRUE(c.send("HEAD " + target));
    c.shutdown_write();
    EXPECT_EQ(c.read_all(), ok_200(1000));
}

TEST(FileServerTest, PathsThatCannotBeServedAnswer404) {
    const std::string dir = scratch();
    const std::string gone = write_file(dir, "gone.bin", "x");
    const std::string target_gone = server().target(gone);
    std::filesystem::remove(gone);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {gone, std::string(), dir + "/never-there.las", dir, fifo}) {
        EXPECT_EQ(server().get(server().target(path), "Range: bytes=0-0\r\n"), kNotFound) << path;
    }
    EXPECT_EQ(server().get(target_gone), kNotFound);
    EXPECT_TRUE(server().log->lines().empty());
}

TEST(FileServerTest, EmptyFile) {
    const std::string target = server().target(write_file(scratch(), "empty.bin", ""));
    EXPECT_EQ(server().get(target), ok_200(0));
    for (const char* range : {"bytes=0-", "bytes=0-0", "bytes=-5", "bytes=-", "bytes=0-10,20-30"})
        EXPECT_EQ(server().get(target, std::string("Range: ") + range + "\r\n"), unsatisfiable_416(0)) << range;
}

TEST(FileServerTest, ClientThatSendsNothingAndClosesGets404) {
    Connection c(server().state.port);
    ASSERT_TRUE(c.ok());
    c.shutdown_write();
    EXPECT_EQ(c.read_all(), kNotFound);
}

TEST(FileServerTest, ClientClosingMidBodyLeavesOneLogLineAndServingGoesOn) {
    // Larger than every socket buffer on the way, so the server is still
    // sending when the client goes.
    const std::string dir = scratch();
    const std::string big = dir + "/big.bin";
    {
        std::ofstream(big, std::ios::binary).put('x');
        std::filesystem::resize_file(big, 64 << 20);
    }
    const std::string target = server().target(big);
    {
        Connection c(server().state.port);
        ASSERT_TRUE(c.send("GET " + target + " HTTP/1.1\r\n\r\n"));
        char buf[4096];
        ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
    }  // closed with unread data
    const auto lines = server().log->wait_for(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0] == "file_server: Connection reset by peer (os error 104)\n" ||
                lines[0] == "file_server: Broken pipe (os error 32)\n")
        << lines[0];

    const std::string small = server().target(write_file(dir, "small.bin", "abc"));
    EXPECT_EQ(server().get(small), ok_200(3) + "abc");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server().log->lines().size(), 1u);
}

// A client may not hold a connection thread with an endless or oversized
// request head: the connection ends without an answer, with a log line.
TEST(FileServerTest, RequestHeadLimitsEndTheConnectionWithALogLine) {
    ServerOptions options;
    options.head.timeout = 300ms;
    options.head.max_line_bytes = 64;
    options.head.max_header_lines = 3;
    const std::string file = write_file(scratch(), "a.bin", "abc");
    struct Case {
        std::string sent;
        std::string log;  // empty: answered
    };
    const std::string ok_line = "GET /token HTTP/1.1\r\n";
    const Case cases[] = {
        {"", "file_server: timed out waiting for the request head\n"},
        {"GET /tok", "file_server: timed out waiting for the request head\n"},
        {ok_line + "A: 1\r\n", "file_server: timed out waiting for the request head\n"},
        {"GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n",
         "file_server: request head line longer than 64 bytes\n"},
        {ok_line + "A: " + std::string(62, 'a') + "\r\n\r\n", "file_server: request head line longer than 64 bytes\n"},
        {ok_line + "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", "file_server: more than 3 header lines\n"},
        {"GET /\xff HTTP/1.1\r\n\r\n", "file_server: stream did not contain valid UTF-8\n"},
        {ok_line + "A: \xc3\x28\r\n\r\n", "file_server: stream did not contain valid UTF-8\n"},
        {ok_line + "A: 1\r\nB: 2\r\nC: 3\r\n\r\n", ""},
        {"GET /" + std::string(56, 'a') + "\r\n\r\n", ""},
    };
    TestServer limited(options);
    const std::string target = limited.target(file);
    size_t logged = 0;
    for (const auto& c : cases) {
        std::string sent = c.sent;
        if (auto at = sent.find("/token"); at != std::string::npos) sent.replace(at, 6, target);
        Connection conn(limited.state.port);
        ASSERT_TRUE(conn.send(sent));
        const auto answer = conn.read_all(5s);
        ASSERT_TRUE(answer.has_value()) << c.sent;
        if (c.log.empty()) {
            EXPECT_TRUE(answer->starts_with("HTTP/1.1 ")) << c.sent;
            continue;
        }
        EXPECT_EQ(*answer, "") << c.sent;
        const auto lines = limited.log->wait_for(++logged);
        ASSERT_EQ(lines.size(), logged);
        EXPECT_EQ(lines.back(), c.log) << c.sent;
    }
}

std::string sparse_file(const std::string& dir, const std::string& name, uint64_t size) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary).put('x');
    std::filesystem::resize_file(path, size);
    return path;
}

// Connections served at once are bounded: a request beyond the bound waits
// until one of them ends. Connections that have sent nothing take no such
// place.
TEST(FileServerTest, ConnectionsBeyondTheLimitWaitUntilOneEnds) {
    ServerOptions options;
    options.max_connections = 2;
    TestServer limited(options);
    const std::string dir = scratch();
    const std::string target = limited.target(write_file(dir, "a.bin", "abc"));
    const std::string big = limited.target(sparse_file(dir, "big.bin", uint64_t{1} << 30));
    Connection idle(limited.state.port);
    std::vector<std::unique_ptr<Connection>> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(std::make_unique<Connection>(limited.state.port, 4096));
        ASSERT_TRUE(stalled.back()->ok() && stalled.back()->send("GET " + big + " HTTP/1.1\r\n\r\n"));
    }
    // Both places taken: each stalled client has its answer's head.
    for (auto& c : stalled) EXPECT_FALSE(c->silent_for(5s));
    Connection waiting(limited.state.port);
    ASSERT_TRUE(idle.ok() && waiting.ok());
    ASSERT_TRUE(waiting.send("GET " + target + " HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(waiting.silent_for(300ms));
    stalled[0]->close();  // its answer fails, which frees a place
    EXPECT_EQ(waiting.read_all(5s), ok_200(3) + "abc");
}

// Descriptors open in this process.
size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Polls `done` until it holds or `timeout` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Clients that ask for a large file and never read could hold every
// connection for ever: a connection whose client accepts no byte for the
// write timeout ends, so a normal request is answered meanwhile, and every
// descriptor is given back once the clients have gone.
TEST(FileServerTest, ClientsThatStopReadingCannotHoldTheServer) {
    ServerOptions options;
    options.write_timeout = 2s;
    TestServer limited(options);
    const std::string dir = scratch();
    const std::string big = limited.target(sparse_file(dir, "big.bin", uint64_t{1} << 30));
    const std::string bytes = content(1000);
    const std::string small = limited.target(write_file(dir, "small.bin", bytes));

    const size_t descriptors = open_descriptors();
    std::vector<std::unique_ptr<Connection>> stalled;
    for (int i = 0; i < 520; ++i) {
        stalled.push_back(std::make_unique<Connection>(limited.state.port, 4096));
        ASSERT_TRUE(stalled.back()->ok() && stalled.back()->send("GET " + big + " HTTP/1.1\r\n\r\n")) << i;
    }
    const auto start = std::chrono::steady_clock::now();
    Connection normal(limited.state.port);
    ASSERT_TRUE(normal.send("GET " + small + " HTTP/1.1\r\nRange: bytes=0-99\r\n\r\n"));
    EXPECT_EQ(normal.read_all(options.write_timeout + 5s), partial_206(0, 99, 1000) + bytes.substr(0, 100));
    EXPECT_LT(std::chrono::steady_clock::now() - start, options.write_timeout + 5s);

    // The stalled clients are dropped only once the server has given up on
    // them: dropped earlier, their connections end by a reset instead.
    const std::string timed_out =
        "file_server: timed out sending the answer: the client accepted less than 65536 bytes in 2000 ms\n";
    auto logged_timeout = [&] {
        const auto lines = limited.log->lines();
        return std::find(lines.begin(), lines.end(), timed_out) != lines.end();
    };
    EXPECT_TRUE(eventually(logged_timeout, options.write_timeout + 30s));
    stalled.clear();
    normal.close();
    EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors; }, options.write_timeout + 5s))
        << open_descriptors() << " descriptors open, " << descriptors << " before";
}

// A client that takes a few bytes now and then, slower than 64 KiB per write
// timeout, cannot hold its connection: each send that moved a few bytes no
// longer starts the timeout again.
TEST(FileServerTest, AClientThatReadsATrickleCannotHoldItsConnection) {
    ServerOptions options;
    options.write_timeout = 1s;
    TestServer limited(options);
    const std::string big = limited.target(sparse_file(scratch(), "big.bin", uint64_t{1} << 30));
    Connection trickle(limited.state.port, 4096);
    ASSERT_TRUE(trickle.send("GET " + big + " HTTP/1.1\r\n\r\n"));
    // 8 KiB every quarter of a second at most, until the server gives up;
    // the wait for its log line is the test's only bound.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buf[8192];
        while (!stop) {
            std::this_thread::sleep_for(250ms);
            [[maybe_unused]] ssize_t n = ::recv(trickle.fd(), buf, sizeof buf, MSG_DONTWAIT);
        }
    });
    const auto lines = limited.log->wait_for(1, 60s);
    stop = true;
    reader.join();
    ASSERT_EQ(lines.size(), 1u) << "the server still sends after a minute";
    EXPECT_EQ(lines[0],
              "file_server: timed out sending the answer: the client accepted less than 65536 bytes in 1000 ms\n");
}

// The load of a hostile local program: 600 connections that send nothing and
// 520 clients that ask for a large file and stop reading, all held open. A
// new request is answered meanwhile, and once they all leave every
// descriptor is given back. The clients' own time limits are set far beyond
// the test's wait, so that only room for the new request, not a time limit
// running out, can let it through.
TEST(FileServerTest, IdleAndStalledClientsDoNotKeepOutANewRequest) {
    ServerOptions options;
    options.head.timeout = 30min;
    options.write_timeout = 30min;
    TestServer held(options);
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 8192) GTEST_SKIP() << "needs 8192 descriptors, the limit is " << lim.rlim_cur;
    const std::string dir = scratch();
    const std::string big = held.target(sparse_file(dir, "big.bin", uint64_t{1} << 30));
    const std::string bytes = content(1000);
    const std::string small = held.target(write_file(dir, "small.bin", bytes));

    const size_t descriptors = open_descriptors();
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < 600; ++i) {
        clients.push_back(std::make_unique<Connection>(held.state.port));
        ASSERT_TRUE(clients.back()->ok()) << "idle " << i;
    }
    for (int i = 0; i < 520; ++i) {
        clients.push_back(std::make_unique<Connection>(held.state.port, 4096));
        ASSERT_TRUE(clients.back()->ok() && clients.back()->send("GET " + big + " HTTP/1.1\r\n\r\n"))
            << "stalled " << i;
    }
    Connection normal(held.state.port);
    ASSERT_TRUE(normal.send("GET " + small + " HTTP/1.1\r\nRange: bytes=0-99\r\n\r\n"));
    EXPECT_EQ(normal.read_all(60s), partial_206(0, 99, 1000) + bytes.substr(0, 100));

    clients.clear();
    normal.close();
    EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors; }, 60s))
        << open_descriptors() << " descriptors open, " << descriptors << " before";
}

// Bytes the client sent after its head (a body with GET) are read before the
// connection closes: a close with unread bytes would reset the connection
// and the client would lose the end of its answer.
TEST(FileServerTest, AClientThatSentABodyReceivesAllOfItsAnswer) {
    const std::string bytes = content(10 << 20);
    const std::string target = server().target(write_file(scratch(), "ten.bin", bytes));
    for (int round = 0; round < 3; ++round) {
        Connection c(server().state.port);
        ASSERT_TRUE(c.send("GET " + target + " HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'b')));
        // The server has sent what the buffers take before the client reads.
        std::this_thread::sleep_for(100ms);
        const auto answer = c.read_all();
        ASSERT_TRUE(answer.has_value());
        ASSERT_EQ(answer->size(), ok_200(bytes.size()).size() + bytes.size()) << "round " << round;
        EXPECT_TRUE(*answer == ok_200(bytes.size()) + bytes) << "round " << round;
    }
}

// A file that cannot be opened for want of descriptors is a fault of the
// server, not a missing file: the connection ends without an answer (the
// page sees a failed request and may repeat it), with a log line, instead of
// a 404 that would tell the page the file is not there.
TEST(FileServerTest, NoDescriptorForTheFileEndsTheConnectionWithoutAnAnswer) {
    TestServer own;
    const std::string target = own.target(write_file(scratch(), "a.bin", "abc"));
    Connection c(own.state.port);
    ASSERT_TRUE(c.send("GET " + target + " HTTP/1.1\r\n"));
    // Let the server take the connection and read the request line.
    std::this_thread::sleep_for(100ms);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = open_descriptors() + 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_TRUE(c.send("\r\n"));
    const auto answer = c.read_all(5s);
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(answer, "");
    const auto lines = own.log->wait_for(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "file_server: Too many open files (os error 24)\n");
}

// Under a descriptor limit the server serves no more connections at once
// than the limit has room for. Many clients connect first and ask only then
// (so that their sockets could take every descriptor before any file is
// opened) for a large file they do not read: each is answered 200 in turn,
// as the write timeout frees the connections before it, and none gets a 404.
// The server runs in a child process whose limit is 200 descriptors.
TEST(FileServerTest, ALowDescriptorLimitDelaysClientsButFailsNone) {
    const std::string path = sparse_file(scratch(), "big.bin", uint64_t{64} << 20);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        rlimit low{200, 200};
        ::setrlimit(RLIMIT_NOFILE, &low);
        ServerOptions options;
        options.write_timeout = 500ms;
        options.log = [](const std::string&) {};
        auto launched = launch_file_server(options);
        if (!launched) ::_exit(1);
        const std::string url = get_file_serve_url(*launched, path);
        const std::string line = std::to_string(launched->port) + " " + url.substr(url.rfind('/')) + "\n";
        if (::write(pipe_fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    char buf[128] = {};
    const ssize_t got = ::read(pipe_fds[0], buf, sizeof buf - 1);
    ::close(pipe_fds[0]);
    unsigned port = 0;
    char target[64] = {};
    const bool started = got > 0 && std::sscanf(buf, "%u %63s", &port, target) == 2;

    std::vector<std::string> heads;
    if (started) {
        // Within the listen backlog beside the connections served, so that
        // every client is connected at once.
        constexpr int kClients = 120;
        std::vector<std::unique_ptr<Connection>> clients;
        for (int i = 0; i < kClients; ++i)
            clients.push_back(std::make_unique<Connection>(static_cast<uint16_t>(port), 4096));
        std::this_thread::sleep_for(300ms);
        for (auto& c : clients) c->send("GET " + std::string(target) + " HTTP/1.1\r\n\r\n");
        heads.resize(kClients);
        std::vector<std::thread> readers;
        for (int i = 0; i < kClients; ++i)
            readers.emplace_back([&, i] {
                // The status line and no more: the client then stops reading.
                std::string head;
                char c = 0;
                while (!head.ends_with("\r\n") && clients[i]->silent_for(60s) == false &&
                       ::recv(clients[i]->fd(), &c, 1, 0) == 1)
                    head += c;
                heads[i] = head;
            });
        for (auto& t : readers) t.join();
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(started) << "the server did not start";
    for (size_t i = 0; i < heads.size(); ++i) EXPECT_EQ(heads[i], "HTTP/1.1 200 OK\r\n") << "client " << i;
}

// Once as many connections wait as there are places for them, the oldest that
// has sent nothing for a while is closed to let a new one in, with a log line:
// idle connections cannot keep a request out.
TEST(FileServerTest, IdleConnectionsMakeRoomForNewOnes) {
    ServerOptions options;
    options.max_waiting = 3;
    TestServer limited(options);
    const std::string target = limited.target(write_file(scratch(), "a.bin", "abc"));
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Connection>(limited.state.port));
        ASSERT_TRUE(idle.back()->ok());
    }
    // Past the grace that young idle connections get before they must yield.
    std::this_thread::sleep_for(2500ms);
    Connection fresh(limited.state.port);
    ASSERT_TRUE(fresh.ok() && fresh.send("GET " + target + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(fresh.read_all(20s), ok_200(3) + "abc");
    EXPECT_EQ(idle[0]->read_all(20s), "");  // the oldest was closed without an answer
    const auto lines = limited.log->wait_for(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("file_server: closed a connection that sent nothing for ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" ms, to make room for another\n")) << lines[0];
}

}  // namespace
}  // namespace tevo::file_server
