// GpsTime11 version 2: the 8-byte GPS time of point formats 1 and 3-5, coded
// as integer differences of the doubles' bit patterns, with up to four
// interleaved time sequences.
#pragma once

#include <cstdint>

#include "arithmetic_model.hpp"
#include "integer_compressor.hpp"
#include "item_codec.hpp"

namespace tevo::laz {

inline constexpr uint16_t kGpsTime11Size = 8;

class GpsTime11State {
protected:
    explicit GpsTime11State(bool compress);
    void reset(const uint8_t* item);

    bool compress_;
    uint32_t last_ = 0;
    uint32_t next_ = 0;
    int64_t last_gpstime_[4] = {};
    int32_t last_gpstime_diff_[4] = {};
    int32_t multi_extreme_counter_[4] = {};
    ArithmeticModel m_gpstime_multi_;
    ArithmeticModel m_gpstime_0diff_;
    IntegerCompressor ic_gpstime_;
};

class GpsTime11Compressor final : public FieldCompressor, private GpsTime11State {
public:
    GpsTime11Compressor() : GpsTime11State(true) {}
    void init(const uint8_t* item) override { reset(item); }
    void compress(ArithmeticEncoder& enc, const uint8_t* item) override;
};

class GpsTime11Decompressor final : public FieldDecompressor, private GpsTime11State {
public:
    GpsTime11Decompressor() : GpsTime11State(false) {}
    void init(const uint8_t* item) override { reset(item); }
    void decompress(ArithmeticDecoder& dec, uint8_t* item) override;
};

}  // namespace tevo::laz
