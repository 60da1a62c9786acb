// Buffered file streams with positions, 8 KiB buffers by default. I/O errors
// carry the operating system's text; a read that reaches the end of the file
// first fails with "failed to fill whole buffer".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tevo/common/expected.hpp"

namespace tevo::io {

inline constexpr size_t kBufferSize = 8192;
inline constexpr const char* kUnexpectedEof = "failed to fill whole buffer";
inline constexpr const char* kNotRegularFile = "Not a regular file";

// Operating-system error text for errno `err` ("No such file or directory (os error 2)").
std::string os_error_text(int err);

// A read-only descriptor of `path`, opened without waiting: a FIFO or a
// device would hold open() and every read for as long as nobody writes to
// it. Only a regular file is kept; a directory fails with the system's "Is a
// directory", anything else with kNotRegularFile.
Expected<int, std::string> open_regular_file(const std::string& path);

// The path of a new file of the run's own beside `target`, in its folder:
// ".NAME.PID-N" followed by `suffix`, with N counting up in the process so
// that no two calls give one name. NAME is the target's name, cut at a
// character boundary where the whole would pass the system's 255 bytes: a
// target whose own name is legal always gives a legal one.
std::string side_file_path(const std::string& target, std::string_view suffix);

class StagedFile;

class FileReader {
public:
    // Regular files only (open_regular_file).
    static Expected<FileReader, std::string> open(const std::string& path, size_t buffer = kBufferSize);
    FileReader(FileReader&&) noexcept;
    FileReader& operator=(FileReader&&) noexcept;
    FileReader(const FileReader&) = delete;
    ~FileReader();

    // Exactly n bytes, or an error (kUnexpectedEof at the end of the file).
    Status read_exact(void* dst, size_t n);
    // Up to n bytes; 0 at the end.
    Expected<size_t, std::string> read_some(void* dst, size_t n);
    Status seek(uint64_t pos);
    uint64_t tell() const { return pos_; }
    Expected<uint64_t, std::string> size() const;

private:
    FileReader() = default;
    int fd_ = -1;
    std::vector<uint8_t> buf_;
    size_t head_ = 0, tail_ = 0;  // unread bytes are buf_[head_, tail_)
    uint64_t pos_ = 0;            // logical position
};

class FileWriter {
public:
    // Creates or truncates, mode 0666 before the umask.
    static Expected<FileWriter, std::string> create(const std::string& path, size_t buffer = kBufferSize);
    // Creates a new file, mode 0666 before the umask. Anything already at the
    // path, a link (even a broken one) included, fails it with "File exists":
    // nothing is written through a link or into another name of a file.
    static Expected<FileWriter, std::string> create_new(const std::string& path, size_t buffer = kBufferSize);
    // Writes through the open descriptor `fd` from its start; takes it over.
    static FileWriter adopt(int fd, size_t buffer = kBufferSize);
    FileWriter(FileWriter&&) noexcept;
    FileWriter& operator=(FileWriter&&) noexcept;
    FileWriter(const FileWriter&) = delete;
    ~FileWriter();  // flushes, ignoring errors

    Status write(const void* src, size_t n);
    Status flush();
    Status seek(uint64_t pos);  // flushes first
    uint64_t tell() const { return pos_; }
    // Flushes and has the system put the file's bytes on the disk.
    Status sync();
    Status close();
    // From the current position on, the file goes to the disk straight from
    // a buffer of about `buffer` bytes, past the system's page cache
    // (O_DIRECT), in whole blocks of 4 KiB. For a long file that is written
    // once and not read back soon: the cache's copy costs a pass over the
    // bytes, evicts what others had cached, and on some systems its write-back
    // to newly allocated blocks runs at a fraction of the disk's speed. What a
    // flush leaves short of a whole block, and everything after a seek, goes
    // through the cache as before; so does the whole file where the system
    // refuses (a file system without O_DIRECT). A position off a block
    // boundary keeps the cache. Best effort.
    void write_past_cache(size_t buffer = size_t{8} << 20);

private:
    friend class StagedFile;
    // The descriptor of a new file as create_new makes it, or -1 with errno set.
    static int open_new(const std::string& path);
    // A writer with its buffer and no file yet: the file is made last, so
    // that a failed allocation never leaves one behind or open.
    static FileWriter unopened(size_t buffer);
    FileWriter() = default;
    int fd_ = -1;
    std::vector<uint8_t> buf_;
    size_t used_ = 0;
    uint64_t pos_ = 0;
    // Bytes written since the system was last asked to start writing them
    // to the disk (wrote).
    uint64_t unsent_ = 0;
    // Writing past the page cache (write_past_cache), while it lasts.
    struct PastCache;
    std::unique_ptr<PastCache> past_;
    Status write_past(const uint8_t* p, size_t n);
    Status put_past(size_t bytes);
    Status flush_past();
    Status through_cache();
    void leave_past_cache();
    // Counts bytes that reached the file and, every kWriteBehindBytes, has
    // the system start writing them to the disk without waiting for it. A
    // long file written at speed otherwise piles up in memory until the
    // system's own threshold, and whoever writes next, or syncs, waits for
    // all of it at once. Best effort.
    void wrote(uint64_t n) noexcept;
};

// A file that takes the place of `target` only once it is complete. It is
// written under a name of its own in the target's folder, created
// exclusively, and renamed over the target by commit; until then the target
// is untouched, and a file that is never committed is removed when this ends
// (a crash leaves it as ".NAME.PID-N.tevo-partial", side_file_path). A file
// that replaces another takes over its permission bits.
class StagedFile {
public:
    // Whether create would take `target`: a directory, a file that is not
    // regular, or one this process may not write is refused, as creating it
    // in place would have been.
    static Status check_target(const std::string& target);
    // Refuses what check_target refuses.
    static Expected<std::pair<StagedFile, FileWriter>, std::string> create(const std::string& target,
                                                                           size_t buffer = kBufferSize);
    StagedFile(StagedFile&&) noexcept;
    StagedFile& operator=(StagedFile&&) noexcept;
    StagedFile(const StagedFile&) = delete;
    ~StagedFile();

    // Where the file is written until commit.
    const std::string& path() const { return path_; }
    const std::string& target() const { return target_; }
    bool committed() const { return committed_; }

    // Puts the bytes on the disk, closes `stream` (the one create gave) and
    // renames the file over the target, which a link there does not follow.
    Status commit(FileWriter& stream);

private:
    StagedFile(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {}
    void discard();
    std::string path_;
    std::string target_;
    bool committed_ = false;
};

// A file read by positioned reads into the caller's buffers: any number of
// threads may read it at once, only the bytes asked for are held, and a file
// cut short while it is read gives short reads (never a fault, as a memory
// map would).
class PositionalFile {
public:
    // Regular files only (open_regular_file).
    static Expected<std::shared_ptr<const PositionalFile>, std::string> open(const std::string& path);
    // Reads through the open descriptor `fd`, which it takes over (and closes
    // on failure too): for a file that has no name left to open, such as one
    // unlinked at once.
    static Expected<std::shared_ptr<const PositionalFile>, std::string> adopt(int fd);
    PositionalFile(const PositionalFile&) = delete;
    PositionalFile& operator=(const PositionalFile&) = delete;
    ~PositionalFile();

    // The size when the file was opened.
    uint64_t size() const { return size_; }
    // Up to n bytes from `offset`; fewer only where the file ends.
    Expected<size_t, std::string> read_at(uint64_t offset, uint8_t* dst, size_t n) const;
    // Asks the system to start reading n bytes from `offset` into its cache,
    // so that a read_at there later finds them; waits for nothing, and a
    // system that declines changes nothing but the speed.
    void read_ahead(uint64_t offset, uint64_t n) const;

private:
    PositionalFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    uint64_t size_;
};

}  // namespace tevo::io
