#include "acceptor.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "server_log.hpp"

namespace tevo::file_server {

namespace {

constexpr std::uint64_t kListenerTag = 0;
constexpr std::uint64_t kFreedTag = 1;

// A connection thread needs little stack. Small stacks stay in the C
// library's stack cache, so a busy server does not unmap and map a stack per
// connection (each unmap costs every CPU a TLB flush).
constexpr size_t kConnectionStack = 256 * 1024;

// When every place for connections that have not yet asked is taken, the
// oldest that has sent nothing for kIdleGrace is closed to make room for a
// new one; younger ones are left their chance to ask.
constexpr auto kIdleGrace = std::chrono::seconds(2);

}  // namespace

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

Acceptor::Acceptor(int listener, int epoll, int freed, std::shared_ptr<TokenRegistry> tokens,
                   std::shared_ptr<const ServerOptions> options)
    : listener_(listener),
      epoll_(epoll),
      freed_(freed),
      options_(options),
      threads_(std::make_shared<ConnectionThreads>(std::move(tokens), std::move(options), freed)) {}

void Acceptor::run() {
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

void Acceptor::watch(int fd, std::uint64_t tag, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0 && errno == EEXIST) ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e);
}

void Acceptor::listen(bool on) {
    if (on == listening_) return;
    epoll_event e{};
    e.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    e.data.u64 = kListenerTag;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &e);
    listening_ = on;
}

void Acceptor::drop_silent(std::map<std::uint64_t, Silent>::iterator it, const std::string& why) {
    ::close(it->second.fd);
    silent_.erase(it);
    write_log(*options_, why);
}

void Acceptor::close_silent(Clock::time_point now) {
    while (!silent_.empty() && now - silent_.begin()->second.since >= options_->head.timeout)
        drop_silent(silent_.begin(), "timed out waiting for the request head");
}

void Acceptor::hand_over() {
    while (!ready_.empty() && threads_->take_place()) {
        const int fd = ready_.front();
        ready_.pop_front();
        if (!threads_->serve(fd, threads_)) ::close(fd);
    }
}

// Whether the oldest silent connection may make room for a new one.
bool Acceptor::may_make_room(Clock::time_point now) const {
    return !silent_.empty() && now - silent_.begin()->second.since >= kIdleGrace;
}

void Acceptor::make_room(Clock::time_point now) {
    const auto oldest = silent_.begin();
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest->second.since);
    drop_silent(oldest, fmt::format("closed a connection that sent nothing for {} ms, to make room for another",
                                    quiet.count()));
}

void Acceptor::accept_some() {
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
int Acceptor::wait_ms(Clock::time_point now) {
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

}  // namespace tevo::file_server
