/*
 * Records a file's device, inode, size and modification time. A RunInput compares that record with
 * the file when it is pinned and again later, to tell whether the input is still the same file.
 */
#include "tevo/pipeline/input_identity.hpp"

#include <sys/stat.h>

#include <utility>

namespace tevo::pipeline {

// Returns nothing when stat fails, for example a missing path. The time fields come from st_mtim,
// so equal identities also need the same nanoseconds.
std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileIdentity id;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<uint64_t>(st.st_size);
    id.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
    id.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return id;
}

RunInput::RunInput(std::string path) : path_(std::move(path)), before_(file_identity(path_)) {}

bool RunInput::pin() {
    // Fails if the file could not be stat'd at construction, or if it differs now from what
    // construction saw.
    pinned_ = before_.has_value() && file_identity(path_) == before_;
    return pinned_;
}

// Stays false until a pin has succeeded, whatever the file is like.
bool RunInput::unchanged() const { return pinned_ && file_identity(path_) == before_; }

}  // namespace tevo::pipeline
