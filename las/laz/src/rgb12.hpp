// RGB12 version 2: the three 16-bit colour channels of point formats 2, 3
// and 5, coded byte by byte with green and blue predicted from red.
#pragma once

#include <cstdint>

#include "arithmetic_model.hpp"
#include "item_codec.hpp"

namespace tevo::laz {

inline constexpr uint16_t kRgb12Size = 6;

class Rgb12State {
protected:
    explicit Rgb12State(bool compress);
    void reset(const uint8_t* item);

    uint16_t last_[3] = {};
    ArithmeticModel m_byte_used_;
    ArithmeticModel m_rgb_diff_[6];
};

class Rgb12Compressor final : public FieldCompressor, private Rgb12State {
public:
    Rgb12Compressor() : Rgb12State(true) {}
    void init(const uint8_t* item) override { reset(item); }
    void compress(ArithmeticEncoder& enc, const uint8_t* item) override;
};

class Rgb12Decompressor final : public FieldDecompressor, private Rgb12State {
public:
    Rgb12Decompressor() : Rgb12State(false) {}
    void init(const uint8_t* item) override { reset(item); }
    void decompress(ArithmeticDecoder& dec, uint8_t* item) override;
};

}  // namespace tevo::laz
