#include "byte14.hpp"

#include <algorithm>
#include <vector>

namespace tevo::laz {

namespace byte14 {

Context::Context(uint32_t count, bool compress) : last(count, 0) {
    m_bytes.reserve(count);
    for (uint32_t i = 0; i < count; ++i) m_bytes.emplace_back(256, compress);
}

void Context::init(const uint8_t* seed) {
    for (auto& m : m_bytes) m.init();
    last.assign(seed, seed + last.size());
    unused = false;
}

}  // namespace byte14

// Context switches follow the reference coder exactly, as for colour: a
// channel new to the chunk starts from the previous channel's last bytes, a
// known one keeps predicting from (and updating) the previous channel's.

Byte14Compressor::Byte14Compressor(uint32_t count) : count_(count), enc_(count), changed_(count, 0) {}

void Byte14Compressor::create_context(uint32_t ctx, const uint8_t* seed) {
    auto& c = contexts_[ctx];
    if (!c) c = std::make_unique<byte14::Context>(count_, true);
    c->init(seed);
}

void Byte14Compressor::init_first_point(const uint8_t* item, uint32_t& context) {
    for (auto& e : enc_) e.reset();
    std::fill(changed_.begin(), changed_.end(), 0);
    for (auto& c : contexts_) {
        if (c) c->unused = true;
    }
    current_ = context & 3;
    create_context(current_, item);
}

void Byte14Compressor::compress(const uint8_t* item, uint32_t& context) {
    uint32_t last_ctx = current_;
    if (current_ != context) {
        current_ = context & 3;
        if (!contexts_[current_] || contexts_[current_]->unused) {
            const std::vector<uint8_t> seed = contexts_[last_ctx]->last;
            create_context(current_, seed.data());
            last_ctx = current_;
        }
    }
    byte14::Context& m = *contexts_[current_];
    uint8_t* last = contexts_[last_ctx]->last.data();
    for (uint32_t i = 0; i < count_; ++i) {
        const int32_t diff = static_cast<int32_t>(item[i]) - static_cast<int32_t>(last[i]);
        enc_[i].encode_symbol(m.m_bytes[i], static_cast<uint32_t>(diff) & 0xFFu);
        if (diff) {
            changed_[i] = 1;
            last[i] = item[i];
        }
    }
}

void Byte14Compressor::write_layer_sizes(std::vector<uint8_t>& out) {
    for (uint32_t i = 0; i < count_; ++i) {
        enc_[i].done();
        bytes::append<uint32_t>(out, changed_[i] ? static_cast<uint32_t>(enc_[i].bytes().size()) : 0u);
    }
}

void Byte14Compressor::write_layers(std::vector<uint8_t>& out) {
    for (uint32_t i = 0; i < count_; ++i) {
        if (changed_[i]) bytes::append_bytes(out, enc_[i].bytes().data(), enc_[i].bytes().size());
    }
}

Byte14Decompressor::Byte14Decompressor(uint32_t count) : count_(count), dec_(count), sizes_(count, 0) {}

void Byte14Decompressor::create_context(uint32_t ctx, const uint8_t* seed) {
    auto& c = contexts_[ctx];
    if (!c) c = std::make_unique<byte14::Context>(count_, false);
    c->init(seed);
}

bool Byte14Decompressor::read_layer_sizes(bytes::Cursor& in) {
    for (auto& s : sizes_) s = in.read<uint32_t>();
    return !in.failed();
}

bool Byte14Decompressor::read_layers(bytes::Cursor& in) {
    for (uint32_t i = 0; i < count_; ++i) {
        const uint8_t* data = nullptr;
        if (!layered::take_layer(in, sizes_[i], data)) return false;
        if (sizes_[i]) dec_[i].init(data, sizes_[i]);
    }
    return true;
}

void Byte14Decompressor::init_first_point(const uint8_t* item, uint32_t& context) {
    for (auto& c : contexts_) {
        if (c) c->unused = true;
    }
    current_ = context & 3;
    create_context(current_, item);
}

void Byte14Decompressor::decompress(uint8_t* item, uint32_t& context) {
    uint32_t last_ctx = current_;
    if (current_ != context) {
        current_ = context & 3;
        if (!contexts_[current_] || contexts_[current_]->unused) {
            const std::vector<uint8_t> seed = contexts_[last_ctx]->last;
            create_context(current_, seed.data());
            last_ctx = current_;
        }
    }
    byte14::Context& m = *contexts_[current_];
    uint8_t* last = contexts_[last_ctx]->last.data();
    for (uint32_t i = 0; i < count_; ++i) {
        if (sizes_[i]) {
            last[i] = static_cast<uint8_t>(last[i] + dec_[i].decode_symbol(m.m_bytes[i]));
        }
        item[i] = last[i];
    }
}

bool Byte14Decompressor::overrun() const {
    for (uint32_t i = 0; i < count_; ++i) {
        if (sizes_[i] && dec_[i].overrun()) return true;
    }
    return false;
}

}  // namespace tevo::laz
