#include "tevo/file_server/file_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <map>
#include <mutex>
#include <optional>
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

// After an answer, what the client still sends (a body it sent with GET) is
// read and dropped for at most kDrainTime, and until nothing has come for
// kDrainQuiet: closing with unread bytes would reset the connection and lose
// the end of the answer on the client's side.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr auto kDrainQuiet = std::chrono::milliseconds(250);

// The answer goes out in pieces of kPiece bytes (or what is left), and the
// client must take each piece within the write timeout: a client that takes a
// few bytes now and then cannot hold its connection for ever.
constexpr std::uint64_t kPiece = 65536;

// When every place for connections that have not yet asked is taken, the
// oldest that has sent nothing for kIdleGrace is closed to make room for a
// new one; younger ones are left their chance to ask.
constexpr auto kIdleGrace = std::chrono::seconds(2);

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

// Writes an answer to a non-blocking connection, piece by piece, each
// piece within the write timeout (none when it is zero).
class AnswerSender {
public:
    AnswerSender(int sock, std::chrono::milliseconds timeout) : sock_(sock), timeout_(timeout) { restart(); }

    // `more`: further bytes follow at once, so the kernel may hold this
    // piece back to fill a packet.
    Status send(std::string_view data, bool more) {
        const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
        while (!data.empty()) {
            const ssize_t n = ::send(sock_, data.data(), data.size(), flags);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (auto ready = wait_writable(); !ready) return ready;
                    continue;
                }
                return unexpected(io::os_error_text(errno));
            }
            taken(static_cast<std::uint64_t>(n));
            data.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    }

    // Sends `count` bytes of `file` from `offset`, straight from the page
    // cache. A file that turns out shorter ends the body early without a
    // fault.
    Status send_file(int file, std::uint64_t offset, std::uint64_t count) {
        auto off = static_cast<off_t>(offset);
        bool sent_any = false;
        while (count > 0) {
            const size_t chunk = static_cast<size_t>(std::min<std::uint64_t>(count, 1u << 30));
            const ssize_t n = ::sendfile(sock_, file, &off, chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (auto ready = wait_writable(); !ready) return ready;
                    continue;
                }
                if (!sent_any && (errno == EINVAL || errno == ENOSYS)) return copy(file, offset, count);
                return unexpected(io::os_error_text(errno));
            }
            if (n == 0) break;
            sent_any = true;
            taken(static_cast<std::uint64_t>(n));
            count -= static_cast<std::uint64_t>(n);
        }
        return {};
    }

private:
    // Through one buffer, for files that cannot be spliced to a socket.
    Status copy(int file, std::uint64_t offset, std::uint64_t count) {
        std::vector<char> buf(65536);
        while (count > 0) {
            const ssize_t n = ::pread(file, buf.data(), static_cast<size_t>(std::min<std::uint64_t>(count, buf.size())),
                                      static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                return unexpected(io::os_error_text(errno));
            }
            if (n == 0) break;
            if (auto sent = send(std::string_view(buf.data(), static_cast<size_t>(n)), false); !sent) return sent;
            offset += static_cast<std::uint64_t>(n);
            count -= static_cast<std::uint64_t>(n);
        }
        return {};
    }

    void restart() {
        piece_taken_ = 0;
        deadline_ = std::chrono::steady_clock::now() + timeout_;
    }
    void taken(std::uint64_t n) {
        piece_taken_ += n;
        if (piece_taken_ >= kPiece) restart();
    }

    Status wait_writable() {
        for (;;) {
            int wait_ms = -1;
            if (timeout_.count() > 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline_ - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return unexpected(fmt::format(
                        "timed out sending the answer: the client accepted less than {} bytes in {} ms", kPiece,
                        timeout_.count()));
                wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
            }
            pollfd p{sock_, POLLOUT, 0};
            const int ready = ::poll(&p, 1, wait_ms);
            if (ready < 0 && errno != EINTR) return unexpected(io::os_error_text(errno));
            if (ready > 0) return {};  // writable, or failed: the next write says which
        }
    }

    int sock_;
    std::chrono::milliseconds timeout_;
    std::chrono::steady_clock::time_point deadline_;
    std::uint64_t piece_taken_ = 0;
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

// The connection threads. Each connection whose request has begun to arrive
// gets a thread of its own at once: an idle one when there is one, else a
// new one. A thread whose connection has ended waits a while for the next one
// before it exits, since a thread woken from sleep is scheduled promptly,
// while a newly created one queues behind whatever else the machine is
// running. At most `max_connections` are served at once; each one served
// tells the accept thread through `freed` that a place is free again.
class ConnectionThreads {
public:
    ConnectionThreads(std::shared_ptr<TokenRegistry> tokens, std::shared_ptr<const ServerOptions> options, int freed)
        : tokens_(std::move(tokens)), options_(std::move(options)), freed_(freed) {}

    // Takes a place for one connection; false when all are taken.
    bool take_place() {
        std::lock_guard lock(mutex_);
        if (serving_ >= options_->max_connections) return false;
        ++serving_;
        return true;
    }

    // Hands `fd` to a thread, on a place taken before; false (nothing taken,
    // the place given back) when no thread could start.
    bool serve(int fd, const std::shared_ptr<ConnectionThreads>& self) {
        std::lock_guard lock(mutex_);
        if (pending_.size() >= idle_) {
            if (!start_thread(self)) {
                --serving_;
                return false;
            }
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
            lock.lock();
            --serving_;
            ++idle_;
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t ignored = ::write(freed_, &one, sizeof one);
        }
    }

    const std::shared_ptr<TokenRegistry> tokens_;
    const std::shared_ptr<const ServerOptions> options_;
    const int freed_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<int> pending_;
    size_t idle_ = 0;
    size_t serving_ = 0;
};

// The accept thread: accepts connections and watches those that have not
// sent anything yet, without a thread each, until their request begins to
// arrive (or they close); those then go to a connection thread as soon as a
// place is free. A connection that sends nothing for the head's time limit
// is closed; when `max_waiting` connections wait, the oldest that has sent
// nothing for kIdleGrace makes room for a new one, so that idle connections
// cannot keep others out.
class Acceptor {
public:
    Acceptor(int listener, int epoll, int freed, std::shared_ptr<TokenRegistry> tokens,
             std::shared_ptr<const ServerOptions> options)
        : listener_(listener),
          epoll_(epoll),
          freed_(freed),
          options_(options),
          threads_(std::make_shared<ConnectionThreads>(std::move(tokens), std::move(options), freed)) {}

    void run() {
        watch(listener_, kListenerTag, EPOLLIN);
        watch(freed_, kFreedTag, EPOLLIN);
        epoll_event events[256];
        for (;;) {
            const auto now = Clock::now();
            close_silent(now);
            hand_over();
            const int n = ::epoll_wait(epoll_, events, 256, wait_ms(now));
            for (int i = 0; i < n; ++i) {
                const std::uint64_t tag = events[i].data.u64;
                if (tag == kListenerTag) {
                    accept_some();
                } else if (tag == kFreedTag) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] ssize_t ignored = ::read(freed_, &count, sizeof count);
                } else if (auto it = silent_.find(tag); it != silent_.end()) {
                    // Something arrived (or the client closed): the watch was
                    // for one event only.
                    ready_.push_back(it->second.fd);
                    silent_.erase(it);
                }
            }
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t kListenerTag = 0;
    static constexpr std::uint64_t kFreedTag = 1;

    struct Silent {
        int fd;
        Clock::time_point since;
    };

    void watch(int fd, std::uint64_t tag, std::uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.u64 = tag;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0 && errno == EEXIST)
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e);
    }

    void listen(bool on) {
        if (on == listening_) return;
        epoll_event e{};
        e.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
        e.data.u64 = kListenerTag;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &e);
        listening_ = on;
    }

    size_t waiting() const { return silent_.size() + ready_.size(); }

    void drop_silent(std::map<std::uint64_t, Silent>::iterator it, const std::string& why) {
        ::close(it->second.fd);
        silent_.erase(it);
        write_log(*options_, why);
    }

    void close_silent(Clock::time_point now) {
        while (!silent_.empty() && now - silent_.begin()->second.since >= options_->head.timeout)
            drop_silent(silent_.begin(), "timed out waiting for the request head");
    }

    void hand_over() {
        while (!ready_.empty() && threads_->take_place()) {
            const int fd = ready_.front();
            ready_.pop_front();
            if (!threads_->serve(fd, threads_)) ::close(fd);
        }
    }

    // Whether the oldest silent connection may make room for a new one.
    bool may_make_room(Clock::time_point now) const {
        return !silent_.empty() && now - silent_.begin()->second.since >= kIdleGrace;
    }

    void make_room(Clock::time_point now) {
        const auto oldest = silent_.begin();
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest->second.since);
        drop_silent(oldest, fmt::format("closed a connection that sent nothing for {} ms, to make room for another",
                                        quiet.count()));
    }

    void accept_some() {
        for (int i = 0; i < 64; ++i) {
            const auto now = Clock::now();
            // When every place is taken, a new connection is taken only if
            // one that has sent nothing may give up its place to it (once it
            // is there: none is closed for a connection that is not).
            const bool full = waiting() >= options_->max_waiting;
            if (full && !may_make_room(now)) {
                listen(false);
                return;
            }
            const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (conn < 0) {
                if (errno == EINTR) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // The pending connection stays in the backlog: an idle
                    // connection gives up its descriptor, or accepting pauses.
                    if (may_make_room(now)) {
                        make_room(now);
                        continue;
                    }
                    listen(false);
                    retry_at_ = now + std::chrono::milliseconds(10);
                }
                return;  // none pending (EAGAIN), or one dropped
            }
            if (full) make_room(now);
            const std::uint64_t tag = next_tag_++;
            epoll_event e{};
            e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            e.data.u64 = tag;
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, conn, &e) != 0) {
                ready_.push_back(conn);  // unwatched: its thread reads what comes
                continue;
            }
            silent_.emplace(tag, Silent{conn, now});
        }
    }

    // Until the next thing to do by the clock: a silent connection's time
    // limit, the moment the oldest may make room, or a retry after running
    // out of descriptors.
    int wait_ms(Clock::time_point now) {
        std::optional<Clock::time_point> next;
        auto sooner = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
        if (!silent_.empty()) {
            sooner(silent_.begin()->second.since + options_->head.timeout);
            if (!listening_) sooner(silent_.begin()->second.since + kIdleGrace);
        }
        if (!listening_ && retry_at_) sooner(*retry_at_);
        if (!listening_ && (waiting() < options_->max_waiting || (next && *next <= now))) {
            listen(true);
            retry_at_.reset();
        }
        if (!next) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count();
        return static_cast<int>(std::clamp<long long>(left + 1, 0, 1 << 30));
    }

    const int listener_;
    const int epoll_;
    const int freed_;
    const std::shared_ptr<const ServerOptions> options_;
    const std::shared_ptr<ConnectionThreads> threads_;
    // Silent connections by the order they came in, which is also the order
    // of their time limits.
    std::map<std::uint64_t, Silent> silent_;
    std::deque<int> ready_;  // asked (or closed), waiting for a place
    std::uint64_t next_tag_ = 2;
    bool listening_ = true;
    std::optional<Clock::time_point> retry_at_;
};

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
    const auto served =
        std::clamp<std::uint64_t>(room / 4, 1, std::max<std::uint64_t>(options.max_connections, 1));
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
