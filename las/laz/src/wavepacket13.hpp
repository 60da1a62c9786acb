// Wavepacket13 version 1: the 29-byte wave packet of point formats 4 and 5
// (descriptor index, data offset, packet size, return point and the x/y/z
// direction floats, the floats coded through their bit patterns).
#pragma once

#include <cstdint>

#include "arithmetic_model.hpp"
#include "integer_compressor.hpp"
#include "item_codec.hpp"

namespace tevo::laz {

inline constexpr uint16_t kWavepacket13Size = 29;

class Wavepacket13State {
protected:
    explicit Wavepacket13State(bool compress);
    void reset(const uint8_t* item);

    bool compress_;
    uint8_t last_[kWavepacket13Size - 1] = {};  // without the descriptor index
    int32_t last_diff_32_ = 0;
    uint32_t sym_last_offset_diff_ = 0;
    ArithmeticModel m_packet_index_;
    ArithmeticModel m_offset_diff_[4];
    IntegerCompressor ic_offset_diff_;
    IntegerCompressor ic_packet_size_;
    IntegerCompressor ic_return_point_;
    IntegerCompressor ic_xyz_;
};

class Wavepacket13Compressor final : public FieldCompressor, private Wavepacket13State {
public:
    Wavepacket13Compressor() : Wavepacket13State(true) {}
    void init(const uint8_t* item) override { reset(item); }
    void compress(ArithmeticEncoder& enc, const uint8_t* item) override;
};

class Wavepacket13Decompressor final : public FieldDecompressor, private Wavepacket13State {
public:
    Wavepacket13Decompressor() : Wavepacket13State(false) {}
    void init(const uint8_t* item) override { reset(item); }
    void decompress(ArithmeticDecoder& dec, uint8_t* item) override;
};

}  // namespace tevo::laz
