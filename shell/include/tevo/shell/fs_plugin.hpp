// The file-system plugin's read commands (exists, mkdir, read_dir,
// read_file, read_text_file, read_text_file_lines, read_text_file_lines_next)
// and the table of open resources that the page closes with
// "plugin:resources|close". The scope is every path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tevo/app/app_handle.hpp"

namespace tevo::shell {

// Objects the page holds by number (line readers, images); released by
// `close` or at the end of the process.
class ResourceTable {
public:
    struct Resource {
        virtual ~Resource() = default;
    };
    std::uint32_t add(std::shared_ptr<Resource> r);
    std::shared_ptr<Resource> get(std::uint32_t rid) const;
    bool close(std::uint32_t rid);

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<Resource>> items_;
    std::uint32_t next_ = 1;
};

// The most a read answers in one piece (a whole file, or one line): a list of
// numbers for read_file costs the page about four bytes of JSON per byte.
inline constexpr std::uint64_t kMaxPageReadBytes = std::uint64_t{16} << 20;

// The page's reads that hold a file's contents (read_file, read_text_file,
// read_text_file_lines_next) and the image group's decodes and pixel answers
// are served this many at a time, each from before it opens its file until
// its answer has been handed on; further calls wait their turn. So the reads
// in flight together hold at most this many times one read's memory, however
// many the page starts.
inline constexpr int kPageReadsAtOnce = 4;

// One of the kPageReadsAtOnce places; given back when it goes.
class ReadSlot {
public:
    // Waits for a free place.
    static ReadSlot take();
    ReadSlot(ReadSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
    ReadSlot(const ReadSlot&) = delete;
    ReadSlot& operator=(const ReadSlot&) = delete;
    ReadSlot& operator=(ReadSlot&&) = delete;
    ~ReadSlot();

private:
    ReadSlot() = default;
    bool held_ = false;
};

// A regular file open for reading; the caller closes `fd`.
struct OpenFile {
    int fd = -1;
    std::uint64_t size = 0;
};
// Opens `path` for reading when it is a regular file: "failed to open {}:
// ..." when it cannot, "failed to read {}: not a regular file" for a device,
// FIFO or folder.
Expected<OpenFile, std::string> open_regular(const std::string& path);

// "resource id {} is invalid"
std::string invalid_resource_text(std::uint32_t rid);

// Runs one fs command; blocking (the shell runs it off the main thread).
app::CommandResult fs_command(std::string_view command, const app::Json& args, ResourceTable& resources);
// Runs one fs command as the plugin serves it, on the calling thread: a read
// first takes its ReadSlot, and `answer` gets the result while it holds it.
void serve_fs_command(std::string_view command, const app::Json& args, ResourceTable& resources,
                      const std::function<void(app::CommandResult)>& answer);
// "plugin:resources|close"
app::CommandResult resources_close(const app::Json& args, ResourceTable& resources);

}  // namespace tevo::shell
