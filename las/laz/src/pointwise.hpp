// Chunk codecs of the pointwise form (compressor 2): a chunk holds its first
// record raw, then one arithmetic-coded stream of every later record, item
// by item.
#pragma once

#include <memory>
#include <string>

#include "tevo/common/expected.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::laz {

// Fail for items other than Point10, GpsTime11, RGB12 and Byte at version 2
// and Wavepacket13 at version 1, or for sizes those items cannot have.
Expected<std::unique_ptr<ChunkCompressor>, std::string> make_pointwise_compressor(const LazVlr& vlr);
Expected<std::unique_ptr<ChunkDecompressor>, std::string> make_pointwise_decompressor(const LazVlr& vlr);

}  // namespace tevo::laz
