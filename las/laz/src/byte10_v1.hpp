// Byte version 1: extra bytes of point formats 0-5 as the first LAZ releases
// code them, each byte as a correction of the same byte of the previous
// record, with one integer compressor context per byte.
#pragma once

#include <cstdint>
#include <vector>

#include "integer_compressor.hpp"
#include "item_codec.hpp"

namespace tevo::laz {

class Bytev1State {
protected:
    Bytev1State(uint32_t size, bool compress);
    void reset(const uint8_t* item);

    bool compress_;
    std::vector<uint8_t> last_;
    IntegerCompressor ic_byte_;
};

class Bytev1Compressor final : public FieldCompressor, private Bytev1State {
public:
    explicit Bytev1Compressor(uint32_t size) : Bytev1State(size, true) {}
    void init(const uint8_t* item) override { reset(item); }
    void compress(ArithmeticEncoder& enc, const uint8_t* item) override;
};

class Bytev1Decompressor final : public FieldDecompressor, private Bytev1State {
public:
    explicit Bytev1Decompressor(uint32_t size) : Bytev1State(size, false) {}
    void init(const uint8_t* item) override { reset(item); }
    void decompress(ArithmeticDecoder& dec, uint8_t* item) override;
};

}  // namespace tevo::laz
