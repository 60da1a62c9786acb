/*
 * Writes answer bytes to a non-blocking socket, waiting with poll whenever the kernel's send
 * buffer is full. send and send_file both loop over partial writes and report each accepted count
 * to taken. taken restarts the deadline after every full piece, so wait_writable fails only when
 * the client takes fewer than kPiece bytes within the timeout. send_file splices with sendfile and
 * switches to copy, which reads with pread and writes through send, when the very first sendfile
 * call fails with EINVAL or ENOSYS.
 */
#include "answer_sender.hpp"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "tevo/common/io.hpp"

namespace tevo::file_server {

namespace {

// The answer goes out in pieces of kPiece bytes (or what is left), and the
// client must take each piece within the write timeout: a client that takes a
// few bytes now and then cannot hold its connection for ever.
constexpr std::uint64_t kPiece = 65536;

}  // namespace

// The first piece's deadline counts from construction, so time spent before the first write
// already counts against it.
AnswerSender::AnswerSender(int sock, std::chrono::milliseconds timeout) : sock_(sock), timeout_(timeout) { restart(); }

Status AnswerSender::send(std::string_view data, bool more) {
    // MSG_NOSIGNAL turns a vanished reader into an EPIPE error instead of a signal, and
    // MSG_DONTWAIT keeps the call from blocking even if the socket is blocking.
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

Status AnswerSender::send_file(int file, std::uint64_t offset, std::uint64_t count) {
    auto off = static_cast<off_t>(offset);
    bool sent_any = false;
    while (count > 0) {
        // Each call asks for at most 1 GiB, which fits size_t and ssize_t on any platform.
        const size_t chunk = static_cast<size_t>(std::min<std::uint64_t>(count, 1u << 30));
        const ssize_t n = ::sendfile(sock_, file, &off, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto ready = wait_writable(); !ready) return ready;
                continue;
            }
            // The fallback restarts from the original offset, so it is taken only while no byte
            // has gone out; otherwise bytes would be sent twice.
            if (!sent_any && (errno == EINVAL || errno == ENOSYS)) return copy(file, offset, count);
            return unexpected(io::os_error_text(errno));
        }
        // The file ended before `count` bytes, so the body is shorter than announced.
        if (n == 0) break;
        sent_any = true;
        taken(static_cast<std::uint64_t>(n));
        count -= static_cast<std::uint64_t>(n);
    }
    return {};
}

// Through one buffer, for files that cannot be spliced to a socket.
Status AnswerSender::copy(int file, std::uint64_t offset, std::uint64_t count) {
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

void AnswerSender::restart() {
    piece_taken_ = 0;
    deadline_ = std::chrono::steady_clock::now() + timeout_;
}

// With kPiece 65536, three takes of 30000 bytes give 30000, 60000 and then 90000, and only the
// third restarts the deadline. The surplus is dropped rather than carried into the next piece.
void AnswerSender::taken(std::uint64_t n) {
    piece_taken_ += n;
    if (piece_taken_ >= kPiece) restart();
}

Status AnswerSender::wait_writable() {
    for (;;) {
        int wait_ms = -1;
        if (timeout_.count() > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return unexpected(
                    fmt::format("timed out sending the answer: the client accepted less than {} bytes in {} ms", kPiece,
                                timeout_.count()));
            // One extra millisecond keeps poll from waking just before the deadline and spinning.
            // The cap keeps the value within int.
            wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        pollfd p{sock_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, wait_ms);
        // EINTR and a poll timeout both loop back, so the deadline check above decides when to
        // give up.
        if (ready < 0 && errno != EINTR) return unexpected(io::os_error_text(errno));
        if (ready > 0) return {};  // writable, or failed: the next write says which
    }
}

}  // namespace tevo::file_server
