/*
 * Each extra byte has its own layer, coded as its difference modulo 256 from the last value held
 * by the context that the scanner channel selects. The channel states choose the context and pass
 * it to compress or decompress together with that context's previous bytes. The compressor marks a
 * layer changed once any byte differs. The decompressor leaves a layer of size 0 undecoded and
 * repeats the last value. init_first_point must come first in each chunk; a decompressor must also
 * read its layer sizes and layers before decoding.
 */
#include "byte14.hpp"

#include <vector>

namespace tevo::laz {

namespace byte14 {

Context::Context(Config config) : last(config.count, 0) {
    m_bytes.reserve(config.count);
    for (uint32_t i = 0; i < config.count; ++i) m_bytes.emplace_back(256, config.compress);
}

void Context::init(const uint8_t* seed) {
    for (auto& m : m_bytes) m.init();
    // Copies exactly count bytes of the seed record as the starting prediction.
    last.assign(seed, seed + last.size());
    // The context is now seeded and no longer counts as unused.
    unused = false;
}

}  // namespace byte14

Byte14Compressor::Byte14Compressor(uint32_t count)
    : count_(count), layers_(count), contexts_(byte14::Context::Config{count, true}) {}

void Byte14Compressor::init_first_point(const uint8_t* item, uint32_t& context) {
    // A new chunk starts every layer empty.
    for (auto& l : layers_) l.reset();
    contexts_.start(context, item);
}

void Byte14Compressor::compress(const uint8_t* item, uint32_t& context) {
    const auto [m, prev] = contexts_.select(context);
    uint8_t* last = prev.last.data();
    for (uint32_t i = 0; i < count_; ++i) {
        const int32_t diff = static_cast<int32_t>(item[i]) - static_cast<int32_t>(last[i]);
        // Example: item 3 against last 250 gives -247, masked to 9; the decoder adds 9 to 250 and
        // the byte cast wraps 259 back to 3.
        layers_[i].enc.encode_symbol(m.m_bytes[i], static_cast<uint32_t>(diff) & 0xFFu);
        // A layer in which no byte ever differs stays unchanged.
        if (diff) {
            layers_[i].changed = true;
            last[i] = item[i];
        }
    }
}

void Byte14Compressor::write_layer_sizes(std::vector<uint8_t>& out) { layered::write_sizes(layers_, out); }

void Byte14Compressor::write_layers(std::vector<uint8_t>& out) { layered::write_all(layers_, out); }

Byte14Decompressor::Byte14Decompressor(uint32_t count)
    : count_(count), layers_(count), contexts_(byte14::Context::Config{count, false}) {}

bool Byte14Decompressor::read_layer_sizes(bytes::Cursor& in) { return layered::read_sizes(layers_, in); }

bool Byte14Decompressor::read_layers(bytes::Cursor& in) {
    for (auto& l : layers_) {
        // Stops at the first layer whose bytes cannot be taken.
        if (!l.take(in)) return false;
    }
    return true;
}

void Byte14Decompressor::init_first_point(const uint8_t* item, uint32_t& context) { contexts_.start(context, item); }

void Byte14Decompressor::decompress(uint8_t* item, uint32_t& context) {
    const auto [m, prev] = contexts_.select(context);
    uint8_t* last = prev.last.data();
    for (uint32_t i = 0; i < count_; ++i) {
        // A zero-size layer holds no symbols, so the byte keeps the context's last value.
        if (layers_[i].size) {
            last[i] = static_cast<uint8_t>(last[i] + layers_[i].dec.decode_symbol(m.m_bytes[i]));
        }
        item[i] = last[i];
    }
}

bool Byte14Decompressor::layers_used_exactly() const { return layered::all_used_exactly(layers_); }

bool Byte14Decompressor::overrun() const { return layered::any_overrun(layers_); }

}  // namespace tevo::laz
