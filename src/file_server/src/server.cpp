#include "tevo/file_server/file_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <limits>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tevo/common/io.hpp"

namespace tevo::file_server {

namespace {

constexpr int kBacklog = 128;
// A connection thread needs little stack. Small stacks stay in the C
// library's stack cache, so a busy server does not unmap and map a stack per
// connection (each unmap costs every CPU a TLB flush).
constexpr size_t kConnectionStack = 256 * 1024;

using Semaphore = std::counting_semaphore<1 << 20>;

// After an answer, what the client still sends (a body it sent with GET) is
// read and dropped for at most kDrainTime, and until nothing has come for
// kDrainQuiet: closing with unread bytes would reset the connection and lose
// the end of the answer on the client's side.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr auto kDrainQuiet = std::chrono::milliseconds(250);

constexpr std::string_view kWriteTimedOut = "timed out sending the answer: the client accepted no byte";

// The text of a failed send: a send that timed out has accepted nothing for
// the write timeout.
std::string send_error_text(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) return std::string(kWriteTimedOut);
    return io::os_error_text(err);
}

void write_log(const ServerOptions& options, const std::string& description) {
    const std::string line = fmt::format("file_server: {}\n", description);
    if (options.log) {
        options.log(line);
        return;
    }
    // One write, so that lines of concurrent connections do not interleave.
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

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

// `more`: further bytes follow at once, so the kernel may hold this piece
// back to fill a packet.
Status send_all(int fd, std::string_view data, bool more) {
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(send_error_text(errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Copies through one buffer, for files that cannot be spliced to a socket.
Status copy_file_bytes(int sock, int file, std::uint64_t offset, std::uint64_t count) {
    std::vector<char> buf(65536);
    while (count > 0) {
        const ssize_t n = ::pread(file, buf.data(), static_cast<size_t>(std::min<std::uint64_t>(count, buf.size())),
                                  static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(io::os_error_text(errno));
        }
        if (n == 0) break;
        if (auto sent = send_all(sock, std::string_view(buf.data(), static_cast<size_t>(n)), false); !sent) return sent;
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::uint64_t>(n);
    }
    return {};
}

// Sends `count` bytes of `file` from `offset`, straight from the page cache.
// A file that turns out shorter ends the body early without a fault.
Status send_file_bytes(int sock, int file, std::uint64_t offset, std::uint64_t count) {
    auto off = static_cast<off_t>(offset);
    bool sent_any = false;
    while (count > 0) {
        const size_t chunk = static_cast<size_t>(std::min<std::uint64_t>(count, 1u << 30));
        const ssize_t n = ::sendfile(sock, file, &off, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!sent_any && (errno == EINVAL || errno == ENOSYS)) return copy_file_bytes(sock, file, offset, count);
            return unexpected(send_error_text(errno));
        }
        if (n == 0) break;
        sent_any = true;
        count -= static_cast<std::uint64_t>(n);
    }
    return {};
}

Status serve(int sock, const TokenRegistry& tokens, const ServerOptions& options) {
    HeadReader reader(sock, options.head);
    auto req = read_request_head(reader, options.head);
    if (!req) return unexpected(std::move(req).error());

    if (req->method == "OPTIONS") return send_all(sock, answer_204(), false);

    const auto path = tokens.lookup(req->key);
    if (!path) return send_all(sock, answer_404(), false);

    // O_NONBLOCK keeps a FIFO from holding the thread in open(); only regular
    // files are served, since nothing else has a size to announce.
    const int raw = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (raw < 0) {
        // Out of descriptors or memory says nothing about the file: the
        // connection ends without an answer, so the page sees a failed
        // request it may repeat rather than a file that is not there.
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) return unexpected(io::os_error_text(errno));
        return send_all(sock, answer_404(), false);
    }
    Fd file(raw);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return unexpected(io::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return send_all(sock, answer_404(), false);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const bool with_body = req->method != "HEAD";

    constexpr std::string_view kUnit = "bytes=";
    if (!req->range || !std::string_view(*req->range).starts_with(kUnit)) {
        if (auto sent = send_all(sock, answer_200(size), with_body && size > 0); !sent) return sent;
        if (!with_body) return {};
        return send_file_bytes(sock, file.get(), 0, size);
    }

    const auto range = parse_byte_range(trim_white_space(std::string_view(*req->range).substr(kUnit.size())), size);
    if (!range) return send_all(sock, answer_416(size), false);
    if (auto sent = send_all(sock, answer_206(*range, size), with_body); !sent) return sent;
    if (!with_body) return {};
    return send_file_bytes(sock, file.get(), range->start, range->length);
}

// The connection threads. Each accepted connection gets a thread of its own
// at once: an idle one when there is one, else a new one. A thread whose
// connection has ended waits a while for the next one before it exits, since
// a thread woken from sleep is scheduled promptly, while a newly created one
// queues behind whatever else the machine is running.
class ConnectionThreads {
public:
    ConnectionThreads(std::shared_ptr<TokenRegistry> tokens, std::shared_ptr<const ServerOptions> options)
        : tokens_(std::move(tokens)),
          options_(std::move(options)),
          slots_(static_cast<std::ptrdiff_t>(options_->max_connections)) {}

    // Blocks while the maximum number of connections is being served.
    void wait_for_slot() { slots_.acquire(); }
    void give_back_slot() { slots_.release(); }

    // Hands `fd` to a thread; false (nothing taken) when none could start.
    bool serve(int fd, const std::shared_ptr<ConnectionThreads>& self) {
        std::lock_guard lock(mutex_);
        if (pending_.size() >= idle_) {
            if (!start_thread(self)) return false;
            ++idle_;
        }
        pending_.push_back(fd);
        wake_.notify_one();
        return true;
    }

private:
    static constexpr auto kIdleWait = std::chrono::seconds(30);

    struct Start {
        std::shared_ptr<ConnectionThreads> threads;
    };

    static void* thread_main(void* arg) {
        std::shared_ptr<ConnectionThreads> self = std::move(static_cast<Start*>(arg)->threads);
        delete static_cast<Start*>(arg);
        self->work();
        return nullptr;
    }

    bool start_thread(const std::shared_ptr<ConnectionThreads>& self) {
        pthread_attr_t attr;
        if (::pthread_attr_init(&attr) != 0) return false;
        ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        ::pthread_attr_setstacksize(&attr, kConnectionStack);
        auto* start = new Start{self};
        pthread_t thread;
        const bool started = ::pthread_create(&thread, &attr, thread_main, start) == 0;
        ::pthread_attr_destroy(&attr);
        if (!started) delete start;
        return started;
    }

    // `idle_` counts this thread from its start until it takes a connection,
    // and again once the connection has ended.
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!wake_.wait_for(lock, kIdleWait, [this] { return !pending_.empty(); })) {
                --idle_;
                return;
            }
            const int fd = pending_.front();
            pending_.pop_front();
            --idle_;
            lock.unlock();
            handle_connection(fd, *tokens_, *options_);
            slots_.release();
            lock.lock();
            ++idle_;
        }
    }

    const std::shared_ptr<TokenRegistry> tokens_;
    const std::shared_ptr<const ServerOptions> options_;
    Semaphore slots_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<int> pending_;
    size_t idle_ = 0;
};

void accept_connections(int listener, std::shared_ptr<TokenRegistry> tokens,
                        std::shared_ptr<const ServerOptions> options) {
    auto threads = std::make_shared<ConnectionThreads>(std::move(tokens), std::move(options));
    for (;;) {
        threads->wait_for_slot();
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            threads->give_back_slot();
            // Out of descriptors or memory: the pending connection stays in the
            // backlog, so wait a little instead of spinning on it.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (!threads->serve(conn, threads)) {
            ::close(conn);
            threads->give_back_slot();
        }
    }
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

// The connections served at once under a descriptor limit of `limit`: two
// descriptors each (socket and file), beside the reserve; at least one, at
// most `wanted`.
size_t connection_cap(size_t wanted, std::uint64_t limit) {
    constexpr std::uint64_t kReservedDescriptors = 128;
    const std::uint64_t room = limit > kReservedDescriptors ? (limit - kReservedDescriptors) / 2 : 0;
    return static_cast<size_t>(std::clamp<std::uint64_t>(room, 1, std::max<size_t>(wanted, 1)));
}

}  // namespace

void handle_connection(int fd, const TokenRegistry& tokens, const ServerOptions& options) {
    if (options.write_timeout.count() > 0) {
        const auto ms = options.write_timeout.count();
        timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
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

    ServerOptions effective = options;
    effective.max_connections = connection_cap(options.max_connections, raise_descriptor_limit());

    FileServerState state;
    state.tokens = std::make_shared<TokenRegistry>();
    state.port = ntohs(addr.sin_port);
    try {
        std::thread(accept_connections, listener, state.tokens, std::make_shared<const ServerOptions>(effective))
            .detach();
    } catch (const std::system_error& e) {
        ::close(listener);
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
