/*
 * Serves the file-system commands and the state they share between calls. Each read opens a
 * regular file only; files are read whole up to kMaxPageReadBytes, or handed out as a LineReader
 * kept in the ResourceTable. The page sends that reader's id back to read_text_file_lines_next for
 * each line, and the answer at the end removes the reader from the table. The table's mutex lets
 * worker threads add, look up and close resources at once. serve_fs_command takes a ReadSlot, one
 * of kPageReadsAtOnce places on a process-wide semaphore, for the commands that read file
 * contents, and keeps it until the answer has been given.
 */
#include "tevo/shell/fs_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <semaphore>
#include <vector>

#include "tevo/app/args.hpp"
#include "tevo/common/io.hpp"
#include "tevo/shell/answer.hpp"

namespace tevo::shell {

// Ids come from a counter rather than from closed ones, so add never reuses the id of a resource
// that has been closed.
std::uint32_t ResourceTable::add(std::shared_ptr<Resource> r) {
    std::lock_guard lock(mutex_);
    auto rid = next_++;
    items_[rid] = std::move(r);
    return rid;
}

// Hands out a shared owner, so a resource a call is using lives on even if another thread closes
// its id meanwhile.
std::shared_ptr<ResourceTable::Resource> ResourceTable::get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : it->second;
}

// False for an id that was never added or that has already been closed.
bool ResourceTable::close(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    return items_.erase(rid) > 0;
}

namespace {
// A single semaphore for the whole process, created on first use; each place is one page read that
// may run at once.
std::counting_semaphore<kPageReadsAtOnce>& read_places() {
    static std::counting_semaphore<kPageReadsAtOnce> places(kPageReadsAtOnce);
    return places;
}
}  // namespace

ReadSlot ReadSlot::take() {
    // Blocks the calling worker thread until a place is free.
    read_places().acquire();
    ReadSlot slot;
    slot.held_ = true;
    return slot;
}

ReadSlot::~ReadSlot() {
    // Only a slot that took a place gives one back.
    if (held_) read_places().release();
}

std::string invalid_resource_text(std::uint32_t rid) { return fmt::format("resource id {} is invalid", rid); }

namespace {

std::string os_error_text(std::string_view what, const std::string& path, int err) {
    // For example: "failed to open /x: No such file or directory (os error 2)".
    return fmt::format("failed to {} {}: {} (os error {})", what, path, std::strerror(err), err);
}

std::string not_regular_text(const std::string& path) {
    return fmt::format("failed to read {}: not a regular file", path);
}

std::string too_large_text(const std::string& path) {
    // Shifting right by 20 expresses the byte bound in MiB for the message.
    return fmt::format("failed to read {}: larger than the {} MiB the page may read at once", path,
                       kMaxPageReadBytes >> 20);
}

std::string line_too_long_text(const std::string& path) {
    return fmt::format("failed to read {}: a line longer than {} MiB", path, kMaxPageReadBytes >> 20);
}

}  // namespace

// Without blocking, so that a FIFO cannot hold the thread in open(); devices,
// FIFOs and folders are refused, since they have no end or no size
// (/dev/zero would fill memory).
Expected<OpenFile, std::string> open_regular(const std::string& path) {
    // O_NONBLOCK keeps a FIFO from blocking open(), O_NOCTTY keeps a terminal from becoming the
    // controlling terminal, and O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return unexpected(os_error_text("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved before close(), which may overwrite it.
        const int err = errno;
        ::close(fd);
        return unexpected(os_error_text("read", path, err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return unexpected(not_regular_text(path));
    }
    // The caller now owns the descriptor and must close it.
    return OpenFile{fd, static_cast<std::uint64_t>(st.st_size)};
}

namespace {

// Reads a whole regular file of at most kMaxPageReadBytes through an 8 KiB
// buffer; one that grows past the bound while it is read is refused too.
template <class Bytes>
Expected<Bytes, std::string> read_all(const std::string& path) {
    auto file = open_regular(path);
    if (!file) return unexpected(std::move(file).error());
    const int fd = file->fd;
    // A file that is too large by its stat size is refused before any of it is read.
    if (file->size > kMaxPageReadBytes) {
        ::close(fd);
        return unexpected(too_large_text(path));
    }
    Bytes out;
    // The stat size is only a hint for the reservation; the loop below reads until end of file.
    out.reserve(static_cast<size_t>(file->size));
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried, not reported.
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return unexpected(os_error_text("read", path, err));
        }
        if (n == 0) break;
        // Checked on every chunk, because the file can grow after fstat.
        if (out.size() + static_cast<size_t>(n) > kMaxPageReadBytes) {
            ::close(fd);
            return unexpected(too_large_text(path));
        }
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

// A file read line by line for read_text_file_lines_next. The file may be of
// any size; one line may not exceed kMaxPageReadBytes. The page may have any
// number of calls on one reader in flight, each on a thread of its own: one
// at a time takes the next line.
struct LineReader : ResourceTable::Resource {
    // Line carries text, End marks the first call past the last line, and Spent marks every call
    // after that.
    enum class Next { Line, End, Spent };
    struct Answer {
        Next kind = Next::Line;
        std::string line;
    };

    // Owned by the reader and closed when the last shared owner goes, whether that is the table or
    // a call still in flight.
    int fd = -1;
    std::string path;
    ~LineReader() override {
        if (fd >= 0) ::close(fd);
    }

    // The next line without its end ("\n" or "\r\n"); End once, when the
    // file has no more; Spent for every call after that, like a call that
    // comes after the reader was released.
    Expected<Answer, std::string> next() {
        // Serialises calls that arrive on different threads, so each line goes to exactly one of
        // them.
        std::lock_guard lock(mutex_);
        if (ended_) return Answer{Next::Spent, {}};
        auto line = next_locked();
        if (!line) return unexpected(std::move(line).error());
        if (!*line) {
            ended_ = true;
            return Answer{Next::End, {}};
        }
        return Answer{Next::Line, std::move(**line)};
    }

private:
    std::mutex mutex_;
    std::string pending_;
    bool eof_ = false;
    bool ended_ = false;

    // Holds at most the read-ahead past the current line in pending_. For "a\r\nb" it yields "a",
    // then "b" once the file ends, then an empty optional.
    Expected<std::optional<std::string>, std::string> next_locked() {
        for (;;) {
            auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return std::optional<std::string>(std::move(line));
            }
            // A last line without a final newline is still returned; an empty buffer at end of
            // file means there are no more lines.
            if (eof_) {
                if (pending_.empty()) return std::optional<std::string>{};
                std::string line = std::move(pending_);
                pending_.clear();
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return std::optional<std::string>(std::move(line));
            }
            // Tested before each further read, so an unbroken line is refused once its buffered
            // text passes kMaxPageReadBytes.
            if (pending_.size() > kMaxPageReadBytes) return unexpected(line_too_long_text(path));
            char buf[8192];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return unexpected(os_error_text("read", path, errno));
            }
            // A zero-byte read marks the end, and appending zero bytes leaves the buffer as it
            // was.
            if (n == 0) eof_ = true;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }
};

// Decodes the mkdir options object; a missing "recursive" field means false, and a non-object is
// an error.
app::Decoded<bool> decode_recursive(const app::Json& v) {
    if (auto ok = app::expect_object(v, "struct MkdirOptions"); !ok) return unexpected(ok.error());
    auto r = app::optional_field(v, "recursive", app::decode_bool);
    if (!r) return unexpected(r.error());
    return r->value_or(false);
}

}  // namespace

app::CommandResult fs_command(std::string_view command, const app::Json& args, ResourceTable& resources) {
    // Handled before the path lookup, because this command takes a resource id instead of a path.
    if (command == "read_text_file_lines_next") {
        auto rid = app::required_arg(args, "rid", command, app::decode_u32);
        if (!rid) return unexpected(rid.error());
        // An id that names another kind of resource counts as invalid, just like an unknown one.
        auto reader = std::dynamic_pointer_cast<LineReader>(resources.get(*rid));
        if (!reader) return unexpected(invalid_resource_text(*rid));
        auto line = reader->next();
        if (!line) return unexpected(line.error());
        // A reader past its end answers the same error as an id that was never valid.
        if (line->kind == LineReader::Next::Spent) return unexpected(invalid_resource_text(*rid));
        app::Json out = app::Json::object();
        if (line->kind == LineReader::Next::Line) {
            out["line"] = std::move(line->line);
            out["done"] = false;
        } else {
            // The reader is spent: release it so the page need not close it.
            resources.close(*rid);
            out["line"] = nullptr;
            out["done"] = true;
        }
        return out;
    }

    auto path = app::required_path(args, "path", command);
    if (!path) return unexpected(path.error());

    if (command == "exists") {
        struct stat st {};
        // stat follows symlinks, so a dangling link answers false, as does any failure to stat.
        return app::Json(::stat(path->c_str(), &st) == 0);
    }
    if (command == "mkdir") {
        auto recursive = app::optional_arg(args, "options", command, decode_recursive);
        if (!recursive) return unexpected(recursive.error());
        // The recursive path also succeeds when the folder already exists, while plain mkdir then
        // fails with EEXIST; mode 0777 is narrowed by the umask.
        if (recursive->value_or(false)) {
            std::error_code ec;
            std::filesystem::create_directories(*path, ec);
            if (ec) return unexpected(os_error_text("create directory", *path, ec.value()));
        } else if (::mkdir(path->c_str(), 0777) != 0) {
            return unexpected(os_error_text("create directory", *path, errno));
        }
        return app::Json(nullptr);
    }
    if (command == "read_dir") {
        std::error_code ec;
        std::filesystem::directory_iterator it(*path, ec);
        if (ec) return unexpected(os_error_text("read directory", *path, ec.value()));
        std::vector<app::Json> entries;
        // Stepping with an error code keeps iteration free of exceptions; each error is checked on
        // the next turn.
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) return unexpected(os_error_text("read directory", *path, ec.value()));
            // Type errors are ignored, so an entry whose type cannot be read reports false for
            // each flag.
            std::error_code e2;
            app::Json entry = app::Json::object();
            entry["name"] = it->path().filename().string();
            entry["isDirectory"] = it->is_directory(e2);
            entry["isFile"] = it->is_regular_file(e2);
            entry["isSymlink"] = it->is_symlink(e2);
            entries.push_back(std::move(entry));
        }
        if (ec) return unexpected(os_error_text("read directory", *path, ec.value()));
        // Sorted by name, since directory iteration order is unspecified.
        std::sort(entries.begin(), entries.end(), [](const app::Json& a, const app::Json& b) {
            return a["name"].get<std::string>() < b["name"].get<std::string>();
        });
        return app::Json(std::move(entries));
    }
    if (command == "read_file") {
        auto data = read_all<std::vector<std::uint8_t>>(*path);
        if (!data) return unexpected(data.error());
        // The bytes reach the page as a list of numbers through answer_text.
        return bytes_answer(std::move(*data));
    }
    if (command == "read_text_file") {
        auto data = read_all<std::string>(*path);
        if (!data) return unexpected(data.error());
        return app::Json(std::move(*data));
    }
    if (command == "read_text_file_lines") {
        // The reader takes the open descriptor and starts at the file's beginning; no size bound
        // applies here, only the per-line one.
        auto file = open_regular(*path);
        if (!file) return unexpected(std::move(file).error());
        auto reader = std::make_shared<LineReader>();
        reader->path = *path;
        reader->fd = file->fd;
        // The answer is the new resource id, which the page passes to read_text_file_lines_next.
        return app::Json(resources.add(std::move(reader)));
    }
    return unexpected(app::command_not_found_text(command));
}

void serve_fs_command(std::string_view command, const app::Json& args, ResourceTable& resources,
                      const std::function<void(app::CommandResult)>& answer) {
    // Only the commands that read file contents take a place; the slot is held through the answer
    // as well and is released when this function returns.
    std::optional<ReadSlot> slot;
    if (command == "read_file" || command == "read_text_file" || command == "read_text_file_lines_next") {
        slot.emplace(ReadSlot::take());
    }
    answer(fs_command(command, args, resources));
}

// Closes an id of any resource kind; an unknown or already closed id is an error.
app::CommandResult resources_close(const app::Json& args, ResourceTable& resources) {
    auto rid = app::required_arg(args, "rid", "close", app::decode_u32);
    if (!rid) return unexpected(rid.error());
    if (!resources.close(*rid)) return unexpected(invalid_resource_text(*rid));
    return app::Json(nullptr);
}

}  // namespace tevo::shell
