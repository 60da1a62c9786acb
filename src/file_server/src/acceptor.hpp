// The accept thread of the file server and the connection threads it hands
// connections to. Connections that have sent nothing wait in the accept
// thread's epoll set, without a thread; once their request begins to arrive
// (or they close) they go to a connection thread as soon as a place is free.
// A connection that sends nothing for the head's time limit is closed; when
// `max_waiting` connections wait, the oldest that has sent nothing for a
// short grace makes room for a new one, so that idle connections cannot keep
// others out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tevo/file_server/file_server.hpp"

namespace tevo::file_server {

class ConnectionThreads;

class Acceptor {
public:
    // Takes `listener` (non-blocking), `epoll` and `freed` (an eventfd); they
    // stay open as long as the acceptor runs.
    Acceptor(int listener, int epoll, int freed, std::shared_ptr<TokenRegistry> tokens,
             std::shared_ptr<const ServerOptions> options);
    // Accepts and hands over connections; never returns.
    void run();

private:
    using Clock = std::chrono::steady_clock;
    struct Silent {
        int fd;
        Clock::time_point since;
    };

    void watch(int fd, std::uint64_t tag, std::uint32_t events);
    void listen(bool on);
    size_t waiting() const { return silent_.size() + ready_.size(); }
    void drop_silent(std::map<std::uint64_t, Silent>::iterator it, const std::string& why);
    void close_silent(Clock::time_point now);
    void hand_over();
    bool may_make_room(Clock::time_point now) const;
    void make_room(Clock::time_point now);
    void accept_some();
    int wait_ms(Clock::time_point now);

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

}  // namespace tevo::file_server
