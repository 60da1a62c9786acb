// Path rules of a conversion: the output path derived from the input.
#pragma once

#include <optional>
#include <string>

namespace tevo::convert {

// The last component of a path, or nothing for the root, an empty path or a
// last component "..". Trailing separators and "." steps do not count.
std::optional<std::string> file_name_of(const std::string& path);
// The file name without its last extension; a leading dot does not start an
// extension (".laz" is all stem).
std::optional<std::string> file_stem_of(const std::string& path);

// /data/scan.laz -> /data/scan.copc.laz, /data/tile.copc.laz -> itself,
// a.laz -> a.copc.laz.
std::string derive_output_path(const std::string& input_path);

}  // namespace tevo::convert
