// The Wavepacket14 item (version 3): the 29-byte wave-packet descriptor of
// point formats 9 and 10 in one layer (descriptor index, data offset, packet
// size, return point location and the x/y/z parameters).
#pragma once

#include <cstdint>
#include <vector>

#include "arithmetic_model.hpp"
#include "integer_compressor.hpp"
#include "layered_item.hpp"

namespace tevo::laz {

// Byte length of one item; each Context keeps one whole previous item of this size in last.
inline constexpr uint16_t kWavepacket14Size = 29;

namespace wavepacket14 {

// Coding state shared in shape by the compressor and the decompressor, each of which holds its
// states in layered::ChannelStates built from one Config.
struct Context {
    struct Config {
        bool compress;
    };
    explicit Context(Config config);
    void init(const uint8_t* seed);

    // Copied from Config; true for every state the compressor builds and false for every state the
    // decompressor builds.
    bool compress;
    bool unused = true;
    // Starts as 29 zero bytes.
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
    // Every channel state gets compress set to true here; the decompressor below builds the same
    // states with false.
    Wavepacket14Compressor() : contexts_({true}) {}
    void init_first_point(const uint8_t* item, uint32_t& context) override;
    void compress(const uint8_t* item, uint32_t& context) override;
    void write_layer_sizes(std::vector<uint8_t>& out) override;
    void write_layers(std::vector<uint8_t>& out) override;

private:
    layered::OutLayer layer_;
    layered::ChannelStates<wavepacket14::Context> contexts_;
};

class Wavepacket14Decompressor final : public LayeredFieldDecompressor {
public:
    Wavepacket14Decompressor() : contexts_({false}) {}
    bool read_layer_sizes(bytes::Cursor& in) override;
    bool read_layers(bytes::Cursor& in) override;
    void init_first_point(const uint8_t* item, uint32_t& context) override;
    void decompress(uint8_t* item, uint32_t& context) override;
    bool overrun() const override;
    bool layers_used_exactly() const override;

private:
    layered::InLayer layer_;
    layered::ChannelStates<wavepacket14::Context> contexts_;
};

}  // namespace tevo::laz
