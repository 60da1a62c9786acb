// The RGB14 and RGBNIR14 items (version 3): colour as three 16-bit channels in
// one layer, near-infrared in a second layer of RGBNIR14, byte-wise
// differences to the last colour of the scanner channel's context.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "arithmetic_decoder.hpp"
#include "arithmetic_encoder.hpp"
#include "arithmetic_model.hpp"
#include "layered_item.hpp"

namespace tevo::laz {

namespace rgb14 {

struct Context {
    Context(bool nir, bool compress);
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
    explicit Rgb14Compressor(bool nir) : nir_(nir) {}
    void init_first_point(const uint8_t* item, uint32_t& context) override;
    void compress(const uint8_t* item, uint32_t& context) override;
    void write_layer_sizes(std::vector<uint8_t>& out) override;
    void write_layers(std::vector<uint8_t>& out) override;

private:
    void create_context(uint32_t ctx, const uint16_t* seed);

    bool nir_;
    ArithmeticEncoder enc_rgb_;
    ArithmeticEncoder enc_nir_;
    bool changed_rgb_ = false;
    bool changed_nir_ = false;
    std::array<std::unique_ptr<rgb14::Context>, 4> contexts_;
    uint32_t current_ = 0;
};

class Rgb14Decompressor final : public LayeredFieldDecompressor {
public:
    explicit Rgb14Decompressor(bool nir) : nir_(nir) {}
    bool read_layer_sizes(bytes::Cursor& in) override;
    bool read_layers(bytes::Cursor& in) override;
    void init_first_point(const uint8_t* item, uint32_t& context) override;
    void decompress(uint8_t* item, uint32_t& context) override;
    bool overrun() const override;

private:
    void create_context(uint32_t ctx, const uint16_t* seed);

    bool nir_;
    ArithmeticDecoder dec_rgb_;
    ArithmeticDecoder dec_nir_;
    uint32_t size_rgb_ = 0;
    uint32_t size_nir_ = 0;
    std::array<std::unique_ptr<rgb14::Context>, 4> contexts_;
    uint32_t current_ = 0;
};

}  // namespace tevo::laz
