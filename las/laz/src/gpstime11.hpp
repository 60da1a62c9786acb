// GpsTime11 version 2: the 8-byte GPS time of point formats 1 and 3-5, coded
// as integer differences of the doubles' bit patterns, with up to four
// interleaved time sequences.
#pragma once

#include <cstdint>

#include "gps_time.hpp"
#include "item_codec.hpp"

namespace tevo::laz {

inline constexpr uint16_t kGpsTime11Size = 8;

class GpsTime11Compressor final : public FieldCompressor {
public:
    GpsTime11Compressor() : coder_(true) {}
    void init(const uint8_t* item) override;
    void compress(ArithmeticEncoder& enc, const uint8_t* item) override;

private:
    GpsTimeCoder<GpsTimeVersion::kPointwise> coder_;
};

class GpsTime11Decompressor final : public FieldDecompressor {
public:
    GpsTime11Decompressor() : coder_(false) {}
    void init(const uint8_t* item) override;
    void decompress(ArithmeticDecoder& dec, uint8_t* item) override;

private:
    GpsTimeCoder<GpsTimeVersion::kPointwise> coder_;
};

}  // namespace tevo::laz
