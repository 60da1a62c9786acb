#include "tevo/common/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tevo::io {

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {
Status errno_status() { return unexpected(os_error_text(errno)); }
}  // namespace

Expected<int, std::string> open_regular_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return unexpected(os_error_text(errno));
    auto refuse = [fd](std::string text) -> Expected<int, std::string> {
        ::close(fd);
        return unexpected(std::move(text));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return refuse(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return refuse(kNotRegularFile);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(os_error_text(errno));
    return fd;
}

Expected<FileReader, std::string> FileReader::open(const std::string& path, size_t buffer) {
    auto fd = open_regular_file(path);
    if (!fd) return unexpected(std::move(fd).error());
    FileReader r;
    r.fd_ = *fd;
    r.buf_.resize(buffer == 0 ? kBufferSize : buffer);
    return r;
}

FileReader::FileReader(FileReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), head_(o.head_), tail_(o.tail_), pos_(o.pos_) {}

FileReader& FileReader::operator=(FileReader&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        buf_ = std::move(o.buf_);
        head_ = o.head_;
        tail_ = o.tail_;
        pos_ = o.pos_;
    }
    return *this;
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

Expected<size_t, std::string> FileReader::read_some(void* dst, size_t n) {
    auto* out = static_cast<uint8_t*>(dst);
    if (head_ == tail_) {
        // Large reads bypass the buffer.
        if (n >= buf_.size()) {
            for (;;) {
                ssize_t got = ::read(fd_, out, n);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return unexpected(os_error_text(errno));
                pos_ += static_cast<uint64_t>(got);
                return static_cast<size_t>(got);
            }
        }
        for (;;) {
            ssize_t got = ::read(fd_, buf_.data(), buf_.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return unexpected(os_error_text(errno));
            head_ = 0;
            tail_ = static_cast<size_t>(got);
            break;
        }
        if (tail_ == 0) return size_t{0};
    }
    size_t take = std::min(n, tail_ - head_);
    std::memcpy(out, buf_.data() + head_, take);
    head_ += take;
    pos_ += take;
    return take;
}

Status FileReader::read_exact(void* dst, size_t n) {
    auto* out = static_cast<uint8_t*>(dst);
    while (n > 0) {
        auto got = read_some(out, n);
        if (!got) return unexpected(std::move(got).error());
        if (*got == 0) return unexpected(std::string(kUnexpectedEof));
        out += *got;
        n -= *got;
    }
    return {};
}

Status FileReader::seek(uint64_t pos) {
    // Stay inside the buffer when the target is already loaded.
    const uint64_t buf_start = pos_ - head_;
    if (pos >= buf_start && pos <= buf_start + tail_) {
        head_ = static_cast<size_t>(pos - buf_start);
        pos_ = pos;
        return {};
    }
    if (::lseek(fd_, static_cast<off_t>(pos), SEEK_SET) < 0) return errno_status();
    head_ = tail_ = 0;
    pos_ = pos;
    return {};
}

Expected<uint64_t, std::string> FileReader::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return unexpected(os_error_text(errno));
    return static_cast<uint64_t>(st.st_size);
}

Expected<FileWriter, std::string> FileWriter::create(const std::string& path, size_t buffer) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return unexpected(os_error_text(errno));
    return adopt(fd, buffer);
}

int FileWriter::open_new(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

Expected<FileWriter, std::string> FileWriter::create_new(const std::string& path, size_t buffer) {
    const int fd = open_new(path);
    if (fd < 0) return unexpected(os_error_text(errno));
    return adopt(fd, buffer);
}

FileWriter FileWriter::adopt(int fd, size_t buffer) {
    FileWriter w;
    w.fd_ = fd;
    w.buf_.resize(buffer == 0 ? kBufferSize : buffer);
    return w;
}

FileWriter::FileWriter(FileWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), used_(o.used_), pos_(o.pos_) {}

FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
    if (this != &o) {
        (void)close();
        fd_ = std::exchange(o.fd_, -1);
        buf_ = std::move(o.buf_);
        used_ = o.used_;
        pos_ = o.pos_;
    }
    return *this;
}

FileWriter::~FileWriter() { (void)close(); }

namespace {
Status write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno_status();
        p += put;
        n -= static_cast<size_t>(put);
    }
    return {};
}
}  // namespace

Status FileWriter::write(const void* src, size_t n) {
    if (n == 0) return {};
    const auto* p = static_cast<const uint8_t*>(src);
    if (used_ + n > buf_.size()) {
        if (auto s = flush(); !s) return s;
        if (n >= buf_.size()) {
            if (auto s = write_all(fd_, p, n); !s) return s;
            pos_ += n;
            return {};
        }
    }
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
    pos_ += n;
    return {};
}

Status FileWriter::flush() {
    if (fd_ < 0) return unexpected(os_error_text(EBADF));
    if (used_ == 0) return {};
    auto s = write_all(fd_, buf_.data(), used_);
    used_ = 0;
    return s;
}

Status FileWriter::seek(uint64_t pos) {
    if (auto s = flush(); !s) return s;
    if (::lseek(fd_, static_cast<off_t>(pos), SEEK_SET) < 0) return errno_status();
    pos_ = pos;
    return {};
}

Status FileWriter::close() {
    if (fd_ < 0) return {};
    Status s = flush();
    if (::close(fd_) != 0 && s) s = errno_status();
    fd_ = -1;
    return s;
}

}  // namespace tevo::io
