// The Wavepacket14 item (version 3): the 29-byte wave-packet descriptor of
// point formats 9 and 10 in one layer (descriptor index, data offset, packet
// size, return point location and the x/y/z parameters).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "arithmetic_decoder.hpp"
#include "arithmetic_encoder.hpp"
#include "arithmetic_model.hpp"
#include "integer_compressor.hpp"
#include "layered_item.hpp"

namespace tevo::laz {

inline constexpr uint16_t kWavepacket14Size = 29;

namespace wavepacket14 {

struct Context {
    explicit Context(bool compress);
    void init(const uint8_t* seed, bool compress);

    bool unused = true;
    uint8_t last[kWavepacket14Size] = {};
    int32_t last_diff_32 = 0;
    uint32_t sym_last_offset_diff = 0;
    ArithmeticModel m_packet_index;
    std::vector<ArithmeticModel> m_offset_diff;  // 4
    IntegerCompressor ic_offset_diff;
    IntegerCompressor ic_packet_size;
    IntegerCompressor ic_return_point;
    IntegerCompressor ic_xyz;
};

}  // namespace wavepacket14

class Wavepacket14Compressor final : public LayeredFieldCompressor {
public:
    void init_first_point(const uint8_t* item, uint32_t& context) override;
    void compress(const uint8_t* item, uint32_t& context) override;
    void write_layer_sizes(std::vector<uint8_t>& out) override;
    void write_layers(std::vector<uint8_t>& out) override;

private:
    void create_context(uint32_t ctx, const uint8_t* seed);

    ArithmeticEncoder enc_;
    bool changed_ = false;
    std::array<std::unique_ptr<wavepacket14::Context>, 4> contexts_;
    uint32_t current_ = 0;
};

class Wavepacket14Decompressor final : public LayeredFieldDecompressor {
public:
    bool read_layer_sizes(bytes::Cursor& in) override;
    bool read_layers(bytes::Cursor& in) override;
    void init_first_point(const uint8_t* item, uint32_t& context) override;
    void decompress(uint8_t* item, uint32_t& context) override;
    bool overrun() const override;

private:
    void create_context(uint32_t ctx, const uint8_t* seed);

    ArithmeticDecoder dec_;
    uint32_t size_ = 0;
    std::array<std::unique_ptr<wavepacket14::Context>, 4> contexts_;
    uint32_t current_ = 0;
};

}  // namespace tevo::laz
