// Which file a path reaches: the checks that keep a run from writing over
// the file it reads, or over the files of another run.
#pragma once

#include <string>

namespace tevo::pipeline {

// Whether both paths name one existing file (links, hard links and letter
// case included), by device and inode.
bool same_existing_file(const std::string& a, const std::string& b);

// A key naming the file a path will be written to, the same for different
// spellings of one location (relative, "..", links in the directory part).
std::string output_identity(const std::string& path);

}  // namespace tevo::pipeline
