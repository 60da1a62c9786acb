// GpsTime11 version 1: the 8-byte GPS time of point formats 1 and 3-5 as the
// first LAZ releases code it: one time sequence, its integer difference
// predicted as a multiple (0-509) of the last one, a time far off stored whole.
#pragma once

#include <cstdint>

#include "arithmetic_model.hpp"
#include "integer_compressor.hpp"
#include "item_codec.hpp"

namespace tevo::laz {

class GpsTime11v1State {
protected:
    explicit GpsTime11v1State(bool compress);
    void reset(const uint8_t* item);
    // After a difference coded as a multiple of the last one: the time moves
    // on, and a multiple of 1 or a run of extreme ones renews the reference.
    void after_multiple(uint32_t multi, int32_t diff);

    bool compress_;
    uint64_t last_time_ = 0;
    int32_t last_diff_ = 0;
    int32_t extreme_count_ = 0;
    ArithmeticModel m_multi_;
    ArithmeticModel m_0diff_;
    IntegerCompressor ic_;
};

class GpsTime11v1Compressor final : public FieldCompressor, private GpsTime11v1State {
public:
    GpsTime11v1Compressor() : GpsTime11v1State(true) {}
    void init(const uint8_t* item) override { reset(item); }
    void compress(ArithmeticEncoder& enc, const uint8_t* item) override;
};

class GpsTime11v1Decompressor final : public FieldDecompressor, private GpsTime11v1State {
public:
    GpsTime11v1Decompressor() : GpsTime11v1State(false) {}
    void init(const uint8_t* item) override { reset(item); }
    void decompress(ArithmeticDecoder& dec, uint8_t* item) override;
};

}  // namespace tevo::laz
