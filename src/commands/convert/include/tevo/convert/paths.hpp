// Path rules of a conversion: the derived output path, the temporary LAZ file
// beside the output, and whether two paths reach the same file.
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

// Whether both paths name one existing file (links, hard links and letter
// case included), by device and inode.
bool same_existing_file(const std::string& a, const std::string& b);

// A key naming the file a path will be written to, the same for different
// spellings of one location (relative, "..", links in the directory part).
std::string output_identity(const std::string& path);

}  // namespace tevo::convert
