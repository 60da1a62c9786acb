#include "tevo/convert/paths.hpp"

namespace tevo::convert {

namespace {

// The path without trailing separators and trailing "." steps; where the file
// name ends.
size_t name_end(const std::string& path) {
    size_t end = path.size();
    for (;;) {
        while (end > 1 && path[end - 1] == '/') --end;
        if (end >= 2 && path[end - 1] == '.' && path[end - 2] == '/') {
            end -= 2;
            continue;
        }
        return end;
    }
}

struct NameSpan {
    size_t begin = 0, end = 0;
};

std::optional<NameSpan> name_span(const std::string& path) {
    const size_t end = name_end(path);
    size_t begin = path.rfind('/', end == 0 ? 0 : end - 1);
    begin = (begin == std::string::npos || begin >= end) ? 0 : begin + 1;
    if (end == 0 || begin == end) return std::nullopt;
    const std::string_view name(path.data() + begin, end - begin);
    if (name == ".." || name == "." || name == "/") return std::nullopt;
    return NameSpan{begin, end};
}

// Position of the dot that starts the last extension inside the name, or npos.
size_t extension_dot(std::string_view name) {
    if (name == "..") return std::string_view::npos;
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
    return dot;
}

}  // namespace

std::optional<std::string> file_name_of(const std::string& path) {
    auto span = name_span(path);
    if (!span) return std::nullopt;
    return path.substr(span->begin, span->end - span->begin);
}

std::optional<std::string> file_stem_of(const std::string& path) {
    auto name = file_name_of(path);
    if (!name) return std::nullopt;
    const size_t dot = extension_dot(*name);
    return dot == std::string::npos ? *name : name->substr(0, dot);
}

std::string derive_output_path(const std::string& input_path) {
    std::string stem = file_stem_of(input_path).value_or("");
    if (stem.size() >= 5 && stem.compare(stem.size() - 5, 5, ".copc") == 0) stem.resize(stem.size() - 5);
    const std::string name = stem + ".copc.laz";

    // The parent: everything before the file name, without its trailing
    // separators (the root keeps its one). No file name: the input itself.
    std::string dir;
    if (auto span = name_span(input_path)) {
        dir = input_path.substr(0, span->begin);
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    } else {
        dir = input_path;
    }
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace tevo::convert
