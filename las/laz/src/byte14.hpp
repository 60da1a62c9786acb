// The Byte14 item (version 3): the extra bytes of a LAS 1.4 record, each byte
// in a layer of its own, coded as the difference to the last value of the
// scanner channel's context.
#pragma once

#include <cstdint>
#include <vector>

#include "arithmetic_model.hpp"
#include "layered_item.hpp"

namespace tevo::laz {

namespace byte14 {

struct Context {
    struct Config {
        uint32_t count;
        bool compress;
    };
    explicit Context(Config config);
    void init(const uint8_t* seed);

    bool unused = true;
    std::vector<uint8_t> last;
    std::vector<ArithmeticModel> m_bytes;
};

}  // namespace byte14

class Byte14Compressor final : public LayeredFieldCompressor {
public:
    explicit Byte14Compressor(uint32_t count);
    void init_first_point(const uint8_t* item, uint32_t& context) override;
    void compress(const uint8_t* item, uint32_t& context) override;
    void write_layer_sizes(std::vector<uint8_t>& out) override;
    void write_layers(std::vector<uint8_t>& out) override;

private:
    uint32_t count_;
    std::vector<layered::OutLayer> layers_;
    layered::ChannelStates<byte14::Context> contexts_;
};

class Byte14Decompressor final : public LayeredFieldDecompressor {
public:
    explicit Byte14Decompressor(uint32_t count);
    bool read_layer_sizes(bytes::Cursor& in) override;
    bool read_layers(bytes::Cursor& in) override;
    void init_first_point(const uint8_t* item, uint32_t& context) override;
    void decompress(uint8_t* item, uint32_t& context) override;
    bool overrun() const override;
    bool layers_used_exactly() const override;

private:
    uint32_t count_;
    std::vector<layered::InLayer> layers_;
    layered::ChannelStates<byte14::Context> contexts_;
};

}  // namespace tevo::laz
