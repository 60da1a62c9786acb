// The one file a run reads, however often it opens its input by name: each
// opening must reach the file of the first, in the same state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tevo::pipeline {

// Which file a path reaches (links followed) and its state: device and
// inode, size, and modification time to the nanosecond.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` reaches now, or nothing when it cannot be
// asked for.
std::optional<FileIdentity> file_identity(const std::string& path);

// The input of one run. Made before the first opening, pinned after it: a
// file replaced or written to while it was first opened leaves nothing
// pinned. Every later opening, and the end of the last pass, asks whether
// the path still reaches the pinned file unchanged; a file replaced,
// grown or rewritten between the passes fails that test.
class RunInput {
public:
    explicit RunInput(std::string path);
    // After the first opening: whether the file was the same before and after it.
    bool pin();
    // Whether the path reaches the pinned file, unchanged.
    bool unchanged() const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<FileIdentity> before_;
    bool pinned_ = false;
};

}  // namespace tevo::pipeline
