// Chunk codecs of the pointwise form (compressor 2): a chunk holds its first
// record raw, then one arithmetic-coded stream of every later record, item
// by item. A non-chunked file (compressor 1) is one such chunk.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "tevo/common/expected.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::laz {

// A pointwise decompressor that can also take its bytes in pieces: the one
// run of a non-chunked file is read through a window.
class PointwiseStreamDecompressor : public ChunkDecompressor {
public:
    // After the first record: the code goes on in `rest`, which begins with
    // the first byte not yet consumed (at bytes_used() from the start).
    virtual void continue_in(std::span<const uint8_t> rest) = 0;
};

// Fail for items other than Point10, GpsTime11, RGB12 and Byte at version 2
// (or 1, see below) and Wavepacket13 at version 1, or for sizes those items
// cannot have. The decompressor takes version-1 items too; the compressor
// only with `version1`, which our writers never ask for (tests do: version 1
// is what the first LAZ releases wrote).
Expected<std::unique_ptr<ChunkCompressor>, std::string> make_pointwise_compressor(const LazVlr& vlr,
                                                                                  bool version1 = false);
Expected<std::unique_ptr<PointwiseStreamDecompressor>, std::string> make_pointwise_decompressor(const LazVlr& vlr);

}  // namespace tevo::laz
