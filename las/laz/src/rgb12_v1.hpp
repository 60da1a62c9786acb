// RGB12 version 1: the three 16-bit colour channels of point formats 2, 3
// and 5 as the first LAZ releases code them: a mask of the changed bytes,
// then each changed byte as a correction of the same byte before.
#pragma once

#include <cstdint>

#include "arithmetic_model.hpp"
#include "integer_compressor.hpp"
#include "item_codec.hpp"
#include "rgb12.hpp"

namespace tevo::laz {

class Rgb12v1State {
protected:
    explicit Rgb12v1State(bool compress);
    void reset(const uint8_t* item);

    bool compress_;
    uint8_t last_[kRgb12Size] = {};
    ArithmeticModel m_byte_used_;
    IntegerCompressor ic_rgb_;  // one context per byte
};

class Rgb12v1Compressor final : public FieldCompressor, private Rgb12v1State {
public:
    Rgb12v1Compressor() : Rgb12v1State(true) {}
    void init(const uint8_t* item) override { reset(item); }
    void compress(ArithmeticEncoder& enc, const uint8_t* item) override;
};

class Rgb12v1Decompressor final : public FieldDecompressor, private Rgb12v1State {
public:
    Rgb12v1Decompressor() : Rgb12v1State(false) {}
    void init(const uint8_t* item) override { reset(item); }
    void decompress(ArithmeticDecoder& dec, uint8_t* item) override;
};

}  // namespace tevo::laz
