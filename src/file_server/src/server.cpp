#include "tevo/file_server/file_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "acceptor.hpp"
#include "answer_sender.hpp"
#include "server_log.hpp"
#include "tevo/common/io.hpp"

namespace tevo::file_server {

void write_log(const ServerOptions& options, const std::string& description) {
    const std::string line = fmt::format("file_server: {}\n", description);
    if (options.log) {
        options.log(line);
        return;
    }
    // One write, so that lines of concurrent connections do not interleave.
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

namespace {

constexpr int kBacklog = 128;
// After an answer, what the client still sends (a body it sent with GET) is
// read and dropped for at most kDrainTime, and until nothing has come for
// kDrainQuiet: closing with unread bytes would reset the connection and lose
// the end of the answer on the client's side.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr auto kDrainQuiet = std::chrono::milliseconds(250);

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

Status serve(int sock, const TokenRegistry& tokens, const ServerOptions& options) {
    AnswerSender out(sock, options.write_timeout);
    HeadReader reader(sock, options.head);
    auto req = read_request_head(reader, options.head);
    if (!req) return unexpected(std::move(req).error());

    if (req->method == "OPTIONS") return out.send(answer_204(), false);

    const auto path = tokens.lookup(req->key);
    if (!path) return out.send(answer_404(), false);

    // O_NONBLOCK keeps a FIFO from holding the thread in open(); only regular
    // files are served, since nothing else has a size to announce.
    const int raw = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (raw < 0) {
        // Out of descriptors or memory says nothing about the file: the
        // connection ends without an answer, so the page sees a failed
        // request it may repeat rather than a file that is not there.
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) return unexpected(io::os_error_text(errno));
        return out.send(answer_404(), false);
    }
    Fd file(raw);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return unexpected(io::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return out.send(answer_404(), false);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const bool with_body = req->method != "HEAD";

    constexpr std::string_view kUnit = "bytes=";
    if (!req->range || !std::string_view(*req->range).starts_with(kUnit)) {
        if (auto sent = out.send(answer_200(size), with_body && size > 0); !sent) return sent;
        if (!with_body) return {};
        return out.send_file(file.get(), 0, size);
    }

    const auto range = parse_byte_range(trim_white_space(std::string_view(*req->range).substr(kUnit.size())), size);
    if (!range) return out.send(answer_416(size), false);
    if (auto sent = out.send(answer_206(*range, size), with_body); !sent) return sent;
    if (!with_body) return {};
    return out.send_file(file.get(), range->start, range->length);
}

// Ends a connection whose answer is complete: no more bytes from here, then
// what the client still sends is dropped until it closes, falls quiet or
// kDrainTime has passed, so that the close leaves nothing unread.
void close_gracefully(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    char sink[8192];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kDrainQuiet).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // the client closed, or the connection failed
    }
}

// The soft limit raised to the hard one; the limit in force afterwards.
std::uint64_t raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : lim.rlim_cur;
}

// The places under a descriptor limit of `limit`, beside a reserve for the
// rest of the process: a connection served takes two descriptors (socket and
// file), a waiting one its socket. A quarter of the room goes to connections
// served (at most `max_connections`), what is left to waiting ones (at most
// `max_waiting`); at least one of each.
void fit_places(ServerOptions& options, std::uint64_t limit) {
    constexpr std::uint64_t kReservedDescriptors = 128;
    const std::uint64_t room = limit > kReservedDescriptors ? limit - kReservedDescriptors : 0;
    const auto served = std::clamp<std::uint64_t>(room / 4, 1, std::max<std::uint64_t>(options.max_connections, 1));
    const std::uint64_t left = room > 2 * served ? room - 2 * served : 0;
    options.max_connections = static_cast<size_t>(served);
    options.max_waiting =
        static_cast<size_t>(std::clamp<std::uint64_t>(left, 1, std::max<std::uint64_t>(options.max_waiting, 1)));
}

}  // namespace

void handle_connection(int fd, const TokenRegistry& tokens, const ServerOptions& options) {
    // Every wait on the connection has its own time limit (poll), never a
    // blocking call.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) == 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    Status served = serve(fd, tokens, options);
    if (served) close_gracefully(fd);
    ::close(fd);
    if (!served) write_log(options, served.error());
}

Expected<FileServerState, std::string> launch_file_server(const ServerOptions& options) {
    // Writing to a connection whose reader has gone must fail with an error,
    // not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const auto fail = [](std::string_view step) {
        return unexpected(fmt::format("{}: {}", step, io::os_error_text(errno)));
    };
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return fail("file server bind");
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, kBacklog) != 0) {
        auto err = fail("file server bind");
        ::close(listener);
        return err;
    }
    socklen_t len = sizeof addr;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        auto err = fail("file server local address");
        ::close(listener);
        return err;
    }

    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    const int freed = epoll < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll < 0 || freed < 0 || ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK) != 0) {
        auto err = fail("file server accept thread");
        for (int fd : {listener, epoll, freed})
            if (fd >= 0) ::close(fd);
        return err;
    }

    auto effective = std::make_shared<ServerOptions>(options);
    fit_places(*effective, raise_descriptor_limit());

    FileServerState state;
    state.tokens = std::make_shared<TokenRegistry>();
    state.port = ntohs(addr.sin_port);
    try {
        auto acceptor = std::make_shared<Acceptor>(listener, epoll, freed, state.tokens, std::move(effective));
        std::thread([acceptor] { acceptor->run(); }).detach();
    } catch (const std::system_error& e) {
        for (int fd : {listener, epoll, freed}) ::close(fd);
        return unexpected(fmt::format("file server accept thread: {}", e.what()));
    }
    return state;
}

Status start_file_server(app::AppHandle& app) {
    auto state = launch_file_server();
    if (!state) return unexpected(std::move(state).error());
    app.states().manage(std::make_shared<FileServerState>(std::move(*state)));
    return {};
}

}  // namespace tevo::file_server
