// Feeds arbitrary bytes to the LAZ chunk decompressors. A chunk's bytes come
// straight from a file a user picked, so any corruption must end in an error
// for the record, never in a crash, a read outside the chunk or a hang.
//
// Input: one byte picking a LASzip record configuration (kLazConfigs), then
// the chunk's bytes. A first byte past the table makes the rest a LASzip
// record followed by a chunk for it, which also reaches item lists no writer
// of ours makes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "laz_configs.hpp"
#include "tevo/laz/laz.hpp"

namespace {

// Enough records to cross the coder's renormalisations and model updates
// many times; a chunk of garbage usually fails far earlier.
constexpr int kMaxRecords = 4096;

void decode_chunk(const tevo::laz::LazVlr& vlr, tevo::laz::DecodeScope scope, std::span<const uint8_t> chunk) {
    auto dec = tevo::laz::ChunkDecompressor::create(vlr, scope);
    if (!dec) return;
    const uint32_t size = vlr.record_size();
    if (size == 0 || size > (1u << 20)) return;
    std::vector<uint8_t> record(size);
    // A copy of just the chunk, so that the sanitizer sees any read past it.
    std::vector<uint8_t> bytes(chunk.begin(), chunk.end());
    // A second pass starts over on the same decompressor, as a reader does
    // from one chunk to the next; its first records are enough.
    for (int pass = 0; pass < 2; ++pass) {
        (*dec)->reset(bytes);
        for (int i = 0; i < (pass == 0 ? kMaxRecords : 64); ++i) {
            if (!(*dec)->decompress(record.data())) break;
        }
        (void)(*dec)->bytes_used();
        (void)(*dec)->stored_records();
        (void)(*dec)->check_end();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> input(data, size);
    const std::span<const uint8_t> rest = input.subspan(1);

    // The LASzip record parser sees every input whole.
    auto parsed = tevo::laz::LazVlr::parse(input);
    if (parsed) (void)parsed->serialize();

    const uint8_t pick = data[0];
    if (pick < tevo::fuzz::kLazConfigs.size()) {
        const auto& config = tevo::fuzz::kLazConfigs[pick];
        decode_chunk(tevo::fuzz::vlr_for(config), config.scope, rest);
        return 0;
    }
    auto vlr = tevo::laz::LazVlr::parse(rest);
    if (!vlr) return 0;
    const size_t vlr_size = vlr->serialize().size();
    if (vlr_size > rest.size()) return 0;
    const auto scope = (pick & 1) ? tevo::laz::DecodeScope::CoordinatesOnly : tevo::laz::DecodeScope::AllFields;
    decode_chunk(*vlr, scope, rest.subspan(vlr_size));
    return 0;
}
