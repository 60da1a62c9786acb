/*
 * Each extra byte is coded as its difference from the same byte of the previous record, folded to
 * a byte, with one 256-symbol model per byte position. Encoder and decoder must keep last_
 * identical.
 */
#include "byte10.hpp"

#include <cstring>

#include "pointwise_common.hpp"

namespace tevo::laz {

ByteState::ByteState(uint32_t size, bool compress) : last_(size, 0) {
    m_byte_.reserve(size);
    for (uint32_t i = 0; i < size; ++i) m_byte_.emplace_back(256, compress);
}

void ByteState::reset(const uint8_t* item) {
    for (auto& m : m_byte_) m.init();
    // Zero extra bytes skip the copy.
    if (!last_.empty()) std::memcpy(last_.data(), item, last_.size());
}

void ByteCompressor::compress(ArithmeticEncoder& enc, const uint8_t* item) {
    for (size_t i = 0; i < last_.size(); ++i) {
        enc.encode_symbol(m_byte_[i], u8_fold(static_cast<int32_t>(item[i]) - last_[i]));
        last_[i] = item[i];
    }
}

void ByteDecompressor::decompress(ArithmeticDecoder& dec, uint8_t* item) {
    for (size_t i = 0; i < last_.size(); ++i) {
        // The decoded difference is added back to the previous byte, and the result becomes the
        // next prediction.
        last_[i] = u8_fold(static_cast<int32_t>(dec.decode_symbol(m_byte_[i])) + last_[i]);
        item[i] = last_[i];
    }
}

}  // namespace tevo::laz
