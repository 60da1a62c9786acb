// The point data of a non-chunked LAZ file (compressor 1): one arithmetic-
// coded run from the first record to the end of the point data, decoded on
// one thread through a window of the file. LazRecordReader reads such files
// through it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pointwise.hpp"
#include "tevo/common/expected.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::laz {

class PointwiseStream {
public:
    // The point data is [begin, end) of `memory` (the whole file) or, when
    // `file` is set, of that file, of which only a window is held.
    static Expected<std::unique_ptr<PointwiseStream>, std::string> create(
        std::span<const uint8_t> memory, std::shared_ptr<const io::PositionalFile> file, uint64_t begin, uint64_t end,
        const LazVlr& vlr, uint64_t point_count);

    // The next of the point_count records (valid until the next call), or
    // nullptr with `error` set. The run has no checksum: a run that fails to
    // decode, or does not end where the point data ends, cannot vouch for any
    // of its records, so the first call decodes it once without keeping
    // anything before the first record is handed out. Of a damaged run every
    // record decoded before the damage showed fails, then the one where it
    // showed, and after that lost() is set: nothing later can be found.
    const uint8_t* next(std::string& error);
    bool lost() const { return lost_; }

private:
    PointwiseStream() = default;
    // Back to the run's first byte; an error when the file cannot be read.
    Status start();
    // Moves the window on when the next record could run past it.
    Status ensure_window();
    // One record into record_, checked for read errors and overruns.
    Status decode_one();
    // Decodes the whole run without keeping records; sets damaged_/good_.
    void validate();

    std::span<const uint8_t> memory_;
    std::shared_ptr<const io::PositionalFile> file_;
    uint64_t begin_ = 0;
    uint64_t end_ = 0;
    uint64_t count_ = 0;
    uint32_t record_size_ = 0;
    uint64_t margin_ = 0;  // bytes one record may consume, and more
    std::vector<uint8_t> window_;
    uint64_t window_start_ = 0;  // file offset of the window's first byte
    uint64_t window_end_ = 0;
    std::unique_ptr<PointwiseStreamDecompressor> dec_;
    std::vector<uint8_t> record_;
    uint64_t decoded_ = 0;  // records decoded since start()
    uint64_t served_ = 0;
    bool validated_ = false;
    bool damaged_ = false;
    uint64_t good_ = 0;   // damaged: records decoded before the damage showed
    std::string damage_;  // damaged: the error of record good_
    bool lost_ = false;
};

}  // namespace tevo::laz
