/*
 * Decides whether two paths reach one file, and turns output paths into comparable keys. A
 * process-wide set of those keys, under a mutex, records which outputs are being written.
 * OutputClaim adds a key when taken and removes it when destroyed.
 */
#include "tevo/pipeline/files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace tevo::pipeline {

bool same_existing_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    // Either path missing gives false, so an output that does not exist yet never matches the
    // input.
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string output_identity(const std::string& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return path;
    // weakly_canonical resolves links in the existing part and normalises the rest, so
    // "/data/out/../a.copc" becomes "/data/a.copc". If it fails, the lexical form is used.
    auto canonical = std::filesystem::weakly_canonical(absolute, ec);
    if (ec) return absolute.lexically_normal().string();
    return canonical.string();
}

namespace {

// The outputs being written by the process's runs.
struct Claimed {
    std::mutex mutex;
    std::set<std::string> keys;
};

Claimed& claimed() {
    static Claimed c;
    return c;
}

}  // namespace

// held_ is cleared on the source, so only the moved-to claim erases the key.
OutputClaim::OutputClaim(OutputClaim&& o) noexcept : key_(std::move(o.key_)), held_(std::exchange(o.held_, false)) {}

OutputClaim::~OutputClaim() {
    if (!held_) return;
    Claimed& c = claimed();
    std::lock_guard lock(c.mutex);
    c.keys.erase(key_);
}

std::optional<OutputClaim> OutputClaim::take(const std::string& path) {
    std::string key = output_identity(path);
    Claimed& c = claimed();
    std::lock_guard lock(c.mutex);
    // The check and the insert happen under one lock, so two runs cannot both claim one key.
    if (!c.keys.insert(key).second) return std::nullopt;
    return OutputClaim(std::move(key));
}

}  // namespace tevo::pipeline
