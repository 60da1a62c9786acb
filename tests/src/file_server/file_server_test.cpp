// The loopback file server over real sockets.
#include "tevo/file_server/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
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
    std::string get(const std::string& target, const std::string& extra_headers = "", const std::string& method = "GET") const {
        return round_trip(state.port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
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
           "\r\nContent-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size) +
           "\r\nAccept-Ranges: bytes\r\n\r\n";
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

TEST(FileServerTest, every_start_registers_a_new_port_and_an_empty_registry) {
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

TEST(FileServerTest, range_values_on_a_1000_byte_file) {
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

TEST(FileServerTest, methods_and_targets) {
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
    for (const auto& c : cases) EXPECT_EQ(server().get(c.target, c.headers, c.method), c.expected) << c.method << " " << c.target;

    // Unicode white space separates the pieces of the request line too.
    EXPECT_EQ(round_trip(server().state.port, "HEAD\xC2\xA0" + target + "\xE3\x80\x80HTTP/1.1\r\n\r\n"), ok_200(1000));
    // A request line alone, ended by the end of input, is still answered.
    Connection c(server().state.port);
    ASSERT_TRUE(c.send("HEAD " + target));
    c.shutdown_write();
    EXPECT_EQ(c.read_all(), ok_200(1000));
}

TEST(FileServerTest, paths_that_cannot_be_served_answer_404) {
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

TEST(FileServerTest, empty_file) {
    const std::string target = server().target(write_file(scratch(), "empty.bin", ""));
    EXPECT_EQ(server().get(target), ok_200(0));
    for (const char* range : {"bytes=0-", "bytes=0-0", "bytes=-5", "bytes=-", "bytes=0-10,20-30"})
        EXPECT_EQ(server().get(target, std::string("Range: ") + range + "\r\n"), unsatisfiable_416(0)) << range;
}

TEST(FileServerTest, client_that_sends_nothing_and_closes_gets_404) {
    Connection c(server().state.port);
    ASSERT_TRUE(c.ok());
    c.shutdown_write();
    EXPECT_EQ(c.read_all(), kNotFound);
}

TEST(FileServerTest, client_closing_mid_body_leaves_one_log_line_and_serving_goes_on) {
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
TEST(FileServerTest, request_head_limits_end_the_connection_with_a_log_line) {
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
        {"GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", "file_server: request head line longer than 64 bytes\n"},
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

TEST(FileServerTest, connections_beyond_the_limit_wait_until_one_ends) {
    ServerOptions options;
    options.max_connections = 2;
    TestServer limited(options);
    const std::string target = limited.target(write_file(scratch(), "a.bin", "abc"));
    Connection idle1(limited.state.port), idle2(limited.state.port), waiting(limited.state.port);
    ASSERT_TRUE(idle1.ok() && idle2.ok() && waiting.ok());
    ASSERT_TRUE(waiting.send("GET " + target + " HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(waiting.silent_for(300ms));
    idle1.shutdown_write();  // its answer (404) frees a place
    EXPECT_EQ(waiting.read_all(5s), ok_200(3) + "abc");
}

}  // namespace
}  // namespace tevo::file_server
