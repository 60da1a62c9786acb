// The chunk codec factories: the LASzip record's compressor picks the
// pointwise (1 and 2) or the layered form (3).
#include <fmt/format.h>

#include "layered.hpp"
#include "pointwise.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::laz {

namespace {

// Non-chunked data (compressor 1) is read, never written; its chunk size
// means nothing (the first LAZ releases wrote 0). Chunked data of chunk size
// 0 is read as variable chunks; our writers write 0xFFFFFFFF for those.
Status check_record(const LazVlr& vlr, bool reading) {
    if (vlr.coder != 0) return unexpected(fmt::format("unsupported LAZ coder {}", vlr.coder));
    if (reading && vlr.compressor == kCompressorPointwise) return {};
    if (vlr.compressor != kCompressorPointwiseChunked && vlr.compressor != kCompressorLayeredChunked) {
        return unexpected(fmt::format("unsupported LAZ compressor {}", vlr.compressor));
    }
    if (!reading && vlr.chunk_size == 0) return unexpected(std::string("LAZ chunk size 0"));
    return {};
}

}  // namespace

Expected<std::unique_ptr<ChunkCompressor>, std::string> ChunkCompressor::create(const LazVlr& vlr) {
    if (auto s = check_record(vlr, false); !s) return unexpected(std::move(s).error());
    if (vlr.compressor == kCompressorPointwiseChunked) return make_pointwise_compressor(vlr);
    return make_layered_compressor(vlr);
}

Expected<std::unique_ptr<ChunkDecompressor>, std::string> ChunkDecompressor::create(const LazVlr& vlr,
                                                                                    DecodeScope scope) {
    if (auto s = check_record(vlr, true); !s) return unexpected(std::move(s).error());
    if (vlr.compressor != kCompressorLayeredChunked) {
        auto dec = make_pointwise_decompressor(vlr);
        if (!dec) return unexpected(std::move(dec).error());
        return std::unique_ptr<ChunkDecompressor>(std::move(*dec));
    }
    return make_layered_decompressor(vlr, scope);
}

}  // namespace tevo::laz
