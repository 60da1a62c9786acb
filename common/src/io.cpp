/*
 * Implements the buffered streams and file helpers over POSIX descriptors, and reports each
 * failure as the system's error text in an Expected. FileReader serves reads from a refillable
 * window and goes straight to the file for requests at least as large as its buffer. FileWriter
 * collects writes in a buffer; after write_past_cache at a block boundary it collects them in an
 * aligned PastCache buffer instead, and whole 4 KiB blocks of that buffer go out with O_DIRECT.
 * StagedFile::create pairs a StagedFile with a FileWriter on a side file; commit syncs, closes and
 * renames that file over the target, and an uncommitted side file is unlinked. PositionalFile
 * reads with pread and keeps no position.
 */
#include "tevo/common/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace tevo::io {

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {
// Reads errno when called, so it must come right after the failing call.
Status errno_status() { return unexpected(os_error_text(errno)); }
}  // namespace

Expected<int, std::string> open_regular_file(const std::string& path) {
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal during the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return unexpected(os_error_text(errno));
    // Every refusal after the open closes the descriptor first.
    auto refuse = [fd](std::string text) -> Expected<int, std::string> {
        ::close(fd);
        return unexpected(std::move(text));
    };
    struct stat st {};
    // fstat on the descriptor checks the very file that was opened, not whatever the path names
    // later.
    if (::fstat(fd, &st) != 0) return refuse(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return refuse(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return refuse(kNotRegularFile);
    const int flags = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK was only for the open; it is cleared before the descriptor is handed out, and a
    // failing fcntl refuses the file like the checks above.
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

// A call returns at most what is left in the window, even when the file has more; callers that
// need n bytes loop, as read_exact does. Example: with 100 bytes unread and n = 500, the call
// gives 100.
Expected<size_t, std::string> FileReader::read_some(void* dst, size_t n) {
    auto* out = static_cast<uint8_t*>(dst);
    if (head_ == tail_) {
        // Large reads bypass the buffer. Its window no longer sits before
        // the position, so it is forgotten: a later seek into it must read
        // the file, not the bytes the buffer held there.
        if (n >= buf_.size()) {
            head_ = tail_ = 0;
            for (;;) {
                // The read goes straight into the caller's memory and may return fewer than n
                // bytes; pos_ advances by what arrived.
                ssize_t got = ::read(fd_, out, n);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return unexpected(os_error_text(errno));
                pos_ += static_cast<uint64_t>(got);
                return static_cast<size_t>(got);
            }
        }
        for (;;) {
            // The descriptor's offset is always pos_ + (tail_ - head_), so with the window empty
            // the refill starts exactly at pos_.
            ssize_t got = ::read(fd_, buf_.data(), buf_.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return unexpected(os_error_text(errno));
            head_ = 0;
            tail_ = static_cast<size_t>(got);
            break;
        }
        // A read of 0 at the end of the file leaves the window empty, so the next call asks the
        // file again.
        if (tail_ == 0) return size_t{0};
    }
    size_t take = std::min(n, tail_ - head_);
    std::memcpy(out, buf_.data() + head_, take);
    head_ += take;
    pos_ += take;
    return take;
}

// A 0 from read_some before n bytes have arrived means the end of the file; the bytes already
// copied stay in dst, and the position stays past them.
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
    // Outside the window, the descriptor moves and the window is dropped, which restores the
    // invariant that the descriptor sits tail_ - head_ bytes past pos_.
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
    FileWriter w = unopened(buffer);
    w.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (w.fd_ < 0) return unexpected(os_error_text(errno));
    return w;
}

int FileWriter::open_new(const std::string& path) {
    // O_CREAT with O_EXCL fails with EEXIST for anything at the path, links included, and
    // StagedFile::create relies on that EEXIST to try another name.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

Expected<FileWriter, std::string> FileWriter::create_new(const std::string& path, size_t buffer) {
    FileWriter w = unopened(buffer);
    w.fd_ = open_new(path);
    if (w.fd_ < 0) return unexpected(os_error_text(errno));
    return w;
}

FileWriter FileWriter::adopt(int fd, size_t buffer) {
    FileWriter w;
    w.fd_ = fd;
    w.buf_.resize(buffer == 0 ? kBufferSize : buffer);
    return w;
}

FileWriter FileWriter::unopened(size_t buffer) {
    FileWriter w;
    w.buf_.resize(buffer == 0 ? kBufferSize : buffer);
    return w;
}

namespace {
constexpr uint64_t kWriteBehindBytes = uint64_t{32} << 20;
}  // namespace

// Only bytes that reached the descriptor through write() are counted. At 32 MiB the counter
// resets, and sync_file_range with a length of 0 starts write-out of the file's dirty pages to its
// end, without waiting; its result is ignored.
void FileWriter::wrote(uint64_t n) noexcept {
    unsent_ += n;
    if (unsent_ < kWriteBehindBytes) return;
    unsent_ = 0;
    (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// The buffer of a writer that writes past the page cache. Its first byte
// belongs at `start` in the file, a multiple of kBlock, so that whole blocks
// of it can be written as they are; [0, flushed) of it already reached the
// file through the cache.
struct FileWriter::PastCache {
    static constexpr size_t kBlock = 4096;

    struct Free {
        void operator()(uint8_t* p) const noexcept { std::free(p); }
    };
    // Allocated by aligned_alloc at kBlock alignment, as O_DIRECT needs, so it is released with
    // free.
    std::unique_ptr<uint8_t, Free> data;
    size_t size = 0;
    size_t used = 0;
    size_t flushed = 0;
    uint64_t start = 0;
    // O_DIRECT is set on the descriptor now.
    bool direct = false;
    // The system refused a write past the cache: the rest goes through it.
    bool refused = false;
};

FileWriter::FileWriter(FileWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buf_(std::move(o.buf_)),
      used_(o.used_),
      pos_(o.pos_),
      unsent_(o.unsent_),
      past_(std::move(o.past_)) {}

// close() flushes and closes this writer's own file before it takes the other's; its error is
// dropped.
FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
    if (this != &o) {
        (void)close();
        fd_ = std::exchange(o.fd_, -1);
        buf_ = std::move(o.buf_);
        used_ = o.used_;
        pos_ = o.pos_;
        unsent_ = o.unsent_;
        past_ = std::move(o.past_);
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

// A write that does not fit flushes first. Example: with a buffer of 8192 and used_ 8000, n =
// 10000 flushes the 8000 and then writes the 10000 directly, while n = 500 flushes and then
// copies.
Status FileWriter::write(const void* src, size_t n) {
    if (n == 0) return {};
    const auto* p = static_cast<const uint8_t*>(src);
    if (past_) return write_past(p, n);
    if (used_ + n > buf_.size()) {
        if (auto s = flush(); !s) return s;
        if (n >= buf_.size()) {
            if (auto s = write_all(fd_, p, n); !s) return s;
            pos_ += n;
            wrote(n);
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
    if (past_) return flush_past();
    if (used_ == 0) return {};
    auto s = write_all(fd_, buf_.data(), used_);
    if (s) wrote(used_);
    used_ = 0;
    return s;
}

// The flush lands buffered bytes at the old position. Past-cache mode ends here, because its
// buffer is tied to start; the descriptor then moves, since pwrite never moved it.
Status FileWriter::seek(uint64_t pos) {
    if (auto s = flush(); !s) return s;
    leave_past_cache();
    if (::lseek(fd_, static_cast<off_t>(pos), SEEK_SET) < 0) return errno_status();
    pos_ = pos;
    return {};
}

Status FileWriter::sync() {
    if (auto s = flush(); !s) return s;
    if (::fsync(fd_) != 0) return errno_status();
    return {};
}

// The flush error is returned first, and a close error only when the flush succeeded. fd_ becomes
// -1 either way, so a second close or the destructor does nothing.
Status FileWriter::close() {
    if (fd_ < 0) return {};
    Status s = flush();
    if (::close(fd_) != 0 && s) s = errno_status();
    fd_ = -1;
    past_.reset();
    return s;
}

namespace {

// All n bytes at `offset`; 0, or the errno of the failure with `done`
// telling how far it got.
int pwrite_all(int fd, const uint8_t* p, size_t n, uint64_t offset, size_t& done) {
    // The offsets are explicit, so the descriptor's own offset does not move. A write of 0 counts
    // as EIO rather than looping forever.
    done = 0;
    while (done < n) {
        const ssize_t put = ::pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        if (put == 0) return EIO;
        done += static_cast<size_t>(put);
    }
    return 0;
}

// Sets or clears O_DIRECT on fd; false when the system refuses.
bool set_direct(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = on ? flags | O_DIRECT : flags & ~O_DIRECT;
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace

// Does nothing when already in past-cache mode, when closed, when the flush fails, when pos_ is
// off a block boundary, or when an allocation fails. The size is rounded up to whole blocks with
// one block at least: 10000 gives 12288, and 0 gives 4096. O_DIRECT is set only at the first
// put_past.
void FileWriter::write_past_cache(size_t buffer) {
    constexpr size_t kBlock = PastCache::kBlock;
    if (fd_ < 0 || past_) return;
    if (!flush()) return;
    if (pos_ % kBlock != 0) return;
    const size_t size = std::max(kBlock, (buffer + kBlock - 1) / kBlock * kBlock);
    std::unique_ptr<PastCache> past(new (std::nothrow) PastCache);
    if (!past) return;
    past->data.reset(static_cast<uint8_t*>(std::aligned_alloc(kBlock, size)));
    if (!past->data) return;
    past->size = size;
    past->start = pos_;
    past_ = std::move(past);
}

Status FileWriter::write_past(const uint8_t* p, size_t n) {
    PastCache& c = *past_;
    while (n > 0) {
        const size_t take = std::min(n, c.size - c.used);
        std::memcpy(c.data.get() + c.used, p, take);
        c.used += take;
        pos_ += take;
        p += take;
        n -= take;
        if (c.used == c.size)
            if (auto s = put_past(c.size); !s) return s;
    }
    return {};
}

// Writes the buffer's first `bytes`, whole blocks, and drops them from it.
Status FileWriter::put_past(size_t bytes) {
    // err starts as EINVAL, so a writer already refused, or a descriptor that will not take
    // O_DIRECT, goes down the same path as a write the system rejects.
    PastCache& c = *past_;
    const uint8_t* data = c.data.get();
    size_t done = 0;
    int err = EINVAL;
    if (!c.refused && (c.direct || (c.direct = set_direct(fd_, true))))
        err = pwrite_all(fd_, data, bytes, c.start, done);
    if (err == EINVAL) {
        // The file system or the device takes no such writes (or not at
        // this alignment): the rest of the file goes through the cache.
        c.refused = true;
        if (auto s = through_cache(); !s) return s;
        size_t more = 0;
        err = pwrite_all(fd_, data + done, bytes - done, c.start + done, more);
        // Only bytes that went through the page cache count toward write-behind.
        wrote(more);
    }
    if (err != 0) return unexpected(os_error_text(err));
    // The bytes after those written move to the front, and start advances by the same count;
    // because bytes is whole blocks, start stays a multiple of kBlock.
    std::memmove(c.data.get(), data + bytes, c.used - bytes);
    c.used -= bytes;
    c.flushed = 0;  // a flush leaves less than a block through the cache
    c.start += bytes;
    return {};
}

// Whole blocks go past the cache; the part of a block left after them goes
// through it, and stays in the buffer to be written again whole once the
// block fills.
Status FileWriter::flush_past() {
    // Example: with used 10000 and flushed 0, put_past writes 8192 bytes and leaves 1808 at the
    // front. Those 1808 go through the cache at start, and flushed becomes 1808. A later flush
    // with nothing new returns at once.
    PastCache& c = *past_;
    if (c.used == c.flushed) return {};
    const size_t whole = c.used / PastCache::kBlock * PastCache::kBlock;
    if (whole > 0)
        if (auto s = put_past(whole); !s) return s;
    if (c.used == c.flushed) return {};
    if (auto s = through_cache(); !s) return s;
    size_t done = 0;
    if (int err = pwrite_all(fd_, c.data.get() + c.flushed, c.used - c.flushed, c.start + c.flushed, done); err != 0)
        return unexpected(os_error_text(err));
    c.flushed = c.used;
    return {};
}

// Clears O_DIRECT for a write through the cache; the next whole blocks set
// it again.
Status FileWriter::through_cache() {
    // A failure here is returned, so a partial block is never written while O_DIRECT is still set.
    PastCache& c = *past_;
    if (c.direct && !set_direct(fd_, false)) return errno_status();
    c.direct = false;
    return {};
}

// Back to writing through the cache, at pos_; the buffer has been flushed.
void FileWriter::leave_past_cache() {
    // Called only after a successful flush, so the freed buffer holds nothing unwritten; an error
    // while clearing O_DIRECT is ignored.
    if (!past_) return;
    (void)through_cache();
    past_.reset();
}

// ---------------------------------------------------------------------------
// StagedFile

namespace {

// The longest file name most file systems take.
constexpr size_t kMaxNameBytes = 255;
constexpr const char* kStagedSuffix = ".tevo-partial";

// `name` cut to at most `keep` bytes, at a UTF-8 character boundary.
std::string name_part(const std::string& name, size_t keep) {
    // A byte of the form 10xxxxxx continues a character. Example: with keep 5 and a two-byte
    // character at bytes 4-5, cut steps back to 4 and keeps bytes 0-3.
    if (name.size() <= keep) return name;
    size_t cut = keep;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

}  // namespace

std::string side_file_path(const std::string& target, std::string_view suffix) {
    static std::atomic<unsigned> counter{0};
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string tail = "." + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    tail.append(suffix);
    // room leaves space for the leading dot and the tail within 255 bytes. Example: pid 1234, N 0
    // and the suffix ".tevo-partial" give a 20-byte tail, so the name keeps at most 234 bytes.
    const size_t room = kMaxNameBytes > tail.size() + 1 ? kMaxNameBytes - tail.size() - 1 : 0;
    return dir + "." + name_part(name, room) + tail;
}

// A target that does not exist passes. An existing one is checked for its type and for write
// access with the effective ids (AT_EACCESS).
Status StagedFile::check_target(const std::string& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return unexpected(os_error_text(EISDIR));
        if (!S_ISREG(st.st_mode)) return unexpected(std::string(kNotRegularFile));
        // A file the user may not write stays protected, as it was when the
        // output was opened in place.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return unexpected(os_error_text(errno));
    }
    const size_t slash = target.rfind('/');
    // A path ending in '/' is refused even when stat failed. With no slash, npos + 1 wraps to 0,
    // so an empty target is refused the same way.
    if (target.size() == slash + 1) return unexpected(os_error_text(EISDIR));
    return {};
}

Expected<std::pair<StagedFile, FileWriter>, std::string> StagedFile::create(const std::string& target, size_t buffer) {
    if (auto s = check_target(target); !s) return unexpected(std::move(s).error());
    // The file that is replaced keeps its permission bits: an output the user
    // made private stays private.
    struct stat st {};
    // replaces holds only when something exists at the target; its mode & 0777 goes to the new
    // file.
    const bool replaces = ::stat(target.c_str(), &st) == 0;
    std::string target_copy = target;
    FileWriter writer = FileWriter::unopened(buffer);
    int err = EEXIST;
    // Each try takes a fresh N from side_file_path. Any error other than EEXIST ends the loop at
    // once and is returned, and so does the hundredth EEXIST.
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        std::string candidate = side_file_path(target, kStagedSuffix);
        writer.fd_ = FileWriter::open_new(candidate);
        if (writer.fd_ >= 0) {
            // fchmod runs after the open because open's mode is cut by the umask. On failure, the
            // new file is closed and unlinked.
            if (replaces && ::fchmod(writer.fd_, st.st_mode & 0777) != 0) {
                err = errno;
                ::close(std::exchange(writer.fd_, -1));
                ::unlink(candidate.c_str());
                return unexpected(os_error_text(err));
            }
            return std::pair<StagedFile, FileWriter>(StagedFile(std::move(candidate), std::move(target_copy)),
                                                     std::move(writer));
        }
        err = errno;
    }
    return unexpected(os_error_text(err));
}

// The moved-from object is marked committed, so its destructor does not unlink the file its new
// owner holds.
StagedFile::StagedFile(StagedFile&& o) noexcept
    : path_(std::move(o.path_)), target_(std::move(o.target_)), committed_(std::exchange(o.committed_, true)) {}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
    if (this != &o) {
        discard();
        path_ = std::move(o.path_);
        target_ = std::move(o.target_);
        committed_ = std::exchange(o.committed_, true);
    }
    return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
    if (!committed_) ::unlink(path_.c_str());
    committed_ = true;
}

// The sync comes before the rename, so the target is only ever replaced by bytes already on the
// disk. Any failed step leaves committed_ false, so the destructor unlinks the side file and the
// target stays as it was. A second commit returns at once.
Status StagedFile::commit(FileWriter& stream) {
    if (committed_) return {};
    if (auto s = stream.sync(); !s) return s;
    if (auto s = stream.close(); !s) return s;
    if (::rename(path_.c_str(), target_.c_str()) != 0) return errno_status();
    committed_ = true;
    return {};
}

Expected<std::shared_ptr<const PositionalFile>, std::string> PositionalFile::open(const std::string& path) {
    auto fd = open_regular_file(path);
    if (!fd) return unexpected(std::move(fd).error());
    struct stat st {};
    if (::fstat(*fd, &st) != 0) {
        const int err = errno;
        ::close(*fd);
        return unexpected(os_error_text(err));
    }
    return std::shared_ptr<const PositionalFile>(new PositionalFile(*fd, static_cast<uint64_t>(st.st_size)));
}

Expected<std::shared_ptr<const PositionalFile>, std::string> PositionalFile::adopt(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return unexpected(os_error_text(err));
    }
    return std::shared_ptr<const PositionalFile>(new PositionalFile(fd, static_cast<uint64_t>(st.st_size)));
}

PositionalFile::~PositionalFile() { ::close(fd_); }

void PositionalFile::read_ahead(uint64_t offset, uint64_t n) const {
    (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
}

// pread may return fewer bytes than asked, so it loops until a return of 0 marks the end of the
// file. Example: for a file of 1000 bytes, offset 900 and n = 200 give 100.
Expected<size_t, std::string> PositionalFile::read_at(uint64_t offset, uint8_t* dst, size_t n) const {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd_, dst + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return unexpected(os_error_text(errno));
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

}  // namespace tevo::io
