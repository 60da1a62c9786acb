// The RGB14 and RGBNIR14 items (version 3): colour as three 16-bit channels in
// one layer, near-infrared in a second layer of RGBNIR14, byte-wise
// differences to the last colour of the scanner channel's context.
#pragma once

#include <cstdint>
#include <vector>

#include "arithmetic_model.hpp"
#include "layered_item.hpp"

namespace tevo::laz {

namespace rgb14 {

struct Context {
    struct Config {
        bool nir;
        bool compress;
    };
    explicit Context(Config config);
    void init(const uint16_t* seed);

    bool unused = true;
    uint16_t last[4] = {};
    ArithmeticModel m_byte_used;
    std::vector<ArithmeticModel> m_rgb_diff;  // 6
    std::vector<ArithmeticModel> m_nir;       // bytes used, low diff, high diff (RGBNIR only)
};

}  // namespace rgb14

// `nir` selects RGBNIR14 (8 bytes, two layers) over RGB14 (6 bytes, one layer).
class Rgb14Compressor final : public LayeredFieldCompressor {
public:
    explicit Rgb14Compressor(bool nir) : nir_(nir), contexts_({nir, true}) {}
    void init_first_point(const uint8_t* item, uint32_t& context) override;
    void compress(const uint8_t* item, uint32_t& context) override;
    void write_layer_sizes(std::vector<uint8_t>& out) override;
    void write_layers(std::vector<uint8_t>& out) override;

private:
    bool nir_;
    layered::OutLayer rgb_;
    layered::OutLayer nir_layer_;
    layered::ChannelStates<rgb14::Context> contexts_;
};

class Rgb14Decompressor final : public LayeredFieldDecompressor {
public:
    explicit Rgb14Decompressor(bool nir) : nir_(nir), contexts_({nir, false}) {}
    bool read_layer_sizes(bytes::Cursor& in) override;
    bool read_layers(bytes::Cursor& in) override;
    void init_first_point(const uint8_t* item, uint32_t& context) override;
    void decompress(uint8_t* item, uint32_t& context) override;
    bool overrun() const override;
    bool layers_used_exactly() const override;

private:
    bool nir_;
    layered::InLayer rgb_;
    layered::InLayer nir_layer_;
    layered::ChannelStates<rgb14::Context> contexts_;
};

}  // namespace tevo::laz
