// Path rules of a conversion: the derived output path and the temporary LAZ
// file beside the output.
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

// The output path with its last extension replaced by "tmp.laz":
// /d/a.copc.laz -> /d/a.copc.tmp.laz, /d/out -> /d/out.tmp.laz; a path
// without a file name stays as it is.
std::string temp_path_for(const std::string& output_path);

}  // namespace tevo::convert
