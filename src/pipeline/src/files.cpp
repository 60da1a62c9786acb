#include "tevo/pipeline/files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace tevo::pipeline {

bool same_existing_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string output_identity(const std::string& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return path;
    auto canonical = std::filesystem::weakly_canonical(absolute, ec);
    if (ec) return absolute.lexically_normal().string();
    return canonical.string();
}

}  // namespace tevo::pipeline
