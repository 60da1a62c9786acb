// Chunk codecs of the layered (LAS 1.4, compressor 3) form. A chunk holds its
// first record raw, then the u32 number of records, every item's layer sizes
// (u32 each, items in record order) and then every item's layers.
#pragma once

#include <memory>
#include <string>

#include "tevo/common/expected.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::laz {

// Fail for items other than Point14, RGB14, RGBNIR14, Wavepacket14 and Byte14
// at version 3, or for item sizes those kinds cannot have.
Expected<std::unique_ptr<ChunkCompressor>, std::string> make_layered_compressor(const LazVlr& vlr);
Expected<std::unique_ptr<ChunkDecompressor>, std::string> make_layered_decompressor(
    const LazVlr& vlr, DecodeScope scope = DecodeScope::AllFields);

}  // namespace tevo::laz
