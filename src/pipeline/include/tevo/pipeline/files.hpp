// Which file a path reaches: the checks that keep a run from writing over
// the file it reads, or over the files of another run.
#pragma once

#include <optional>
#include <string>

namespace tevo::pipeline {

// Whether both paths name one existing file (links, hard links and letter
// case included), by device and inode.
bool same_existing_file(const std::string& a, const std::string& b);

// A key naming the file a path will be written to, the same for different
// spellings of one location (relative, "..", links in the directory part).
std::string output_identity(const std::string& path);

// The refusal of a run whose output another run is writing.
inline constexpr const char* kOutputBusy = "Output file is already being written by another run: {}";

// An output path marked as being written by one run (conversion or
// classification), for as long as this lives. Two runs that wrote one path
// would overwrite each other's file, and the last to finish would win.
class OutputClaim {
public:
    OutputClaim(OutputClaim&& o) noexcept;
    OutputClaim(const OutputClaim&) = delete;
    OutputClaim& operator=(const OutputClaim&) = delete;
    OutputClaim& operator=(OutputClaim&&) = delete;
    ~OutputClaim();

    // The claim on `path` (by output_identity), or nothing while another
    // run holds it.
    static std::optional<OutputClaim> take(const std::string& path);

private:
    explicit OutputClaim(std::string key) : key_(std::move(key)) {}
    std::string key_;
    bool held_ = true;  // false once moved from
};

}  // namespace tevo::pipeline
