// Byte version 2: extra bytes of point formats 0-5, each byte coded as its
// difference from the same byte of the previous record.
#pragma once

#include <cstdint>
#include <vector>

#include "arithmetic_model.hpp"
#include "item_codec.hpp"

namespace tevo::laz {

class ByteState {
protected:
    ByteState(uint32_t size, bool compress);
    void reset(const uint8_t* item);

    std::vector<uint8_t> last_;
    std::vector<ArithmeticModel> m_byte_;
};

class ByteCompressor final : public FieldCompressor, private ByteState {
public:
    explicit ByteCompressor(uint32_t size) : ByteState(size, true) {}
    void init(const uint8_t* item) override { reset(item); }
    void compress(ArithmeticEncoder& enc, const uint8_t* item) override;
};

class ByteDecompressor final : public FieldDecompressor, private ByteState {
public:
    explicit ByteDecompressor(uint32_t size) : ByteState(size, false) {}
    void init(const uint8_t* item) override { reset(item); }
    void decompress(ArithmeticDecoder& dec, uint8_t* item) override;
};

}  // namespace tevo::laz
