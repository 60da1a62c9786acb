/*
 * Each extra byte is coded through the integer compressor with the previous record's byte as
 * prediction and the byte's index as context; init() seeds the predictions from the first record.
 */
#include "byte10_v1.hpp"

#include <cstring>

namespace tevo::laz {

Bytev1State::Bytev1State(uint32_t size, bool compress) : compress_(compress), last_(size, 0), ic_byte_(8, size) {}

void Bytev1State::reset(const uint8_t* item) {
    ic_byte_.init(compress_);
    if (!last_.empty()) std::memcpy(last_.data(), item, last_.size());
}

void Bytev1Compressor::compress(ArithmeticEncoder& enc, const uint8_t* item) {
    for (uint32_t i = 0; i < last_.size(); ++i) ic_byte_.compress(enc, last_[i], item[i], i);
    std::memcpy(last_.data(), item, last_.size());
}

void Bytev1Decompressor::decompress(ArithmeticDecoder& dec, uint8_t* item) {
    // Decoded bytes go into last_ first, so each byte's prediction for the next record is in place
    // before the copy out.
    for (uint32_t i = 0; i < last_.size(); ++i) last_[i] = static_cast<uint8_t>(ic_byte_.decompress(dec, last_[i], i));
    std::memcpy(item, last_.data(), last_.size());
}

}  // namespace tevo::laz
