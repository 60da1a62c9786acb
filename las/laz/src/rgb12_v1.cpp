#include "rgb12_v1.hpp"

#include <cstring>

namespace tevo::laz {

// The bytes in record order (red low, red high, green low, ...) are bits 0-5
// of the mask and contexts 0-5 of the integer compressor.
Rgb12v1State::Rgb12v1State(bool compress) : compress_(compress), m_byte_used_(64, compress), ic_rgb_(8, kRgb12Size) {}

void Rgb12v1State::reset(const uint8_t* item) {
    m_byte_used_.init();
    ic_rgb_.init(compress_);
    std::memcpy(last_, item, kRgb12Size);
}

void Rgb12v1Compressor::compress(ArithmeticEncoder& enc, const uint8_t* item) {
    uint32_t sym = 0;
    for (uint32_t i = 0; i < kRgb12Size; ++i) sym |= uint32_t{last_[i] != item[i]} << i;
    enc.encode_symbol(m_byte_used_, sym);
    for (uint32_t i = 0; i < kRgb12Size; ++i) {
        if (sym & (1u << i)) ic_rgb_.compress(enc, last_[i], item[i], i);
    }
    std::memcpy(last_, item, kRgb12Size);
}

void Rgb12v1Decompressor::decompress(ArithmeticDecoder& dec, uint8_t* item) {
    const uint32_t sym = dec.decode_symbol(m_byte_used_);
    for (uint32_t i = 0; i < kRgb12Size; ++i) {
        if (sym & (1u << i)) last_[i] = static_cast<uint8_t>(ic_rgb_.decompress(dec, last_[i], i));
    }
    std::memcpy(item, last_, kRgb12Size);
}

}  // namespace tevo::laz
