#include "rgb14.hpp"

namespace tevo::laz {

namespace rgb14 {

Context::Context(bool nir, bool compress) : m_byte_used(128, compress) {
    m_rgb_diff.reserve(6);
    for (int i = 0; i < 6; ++i) m_rgb_diff.emplace_back(256, compress);
    if (nir) {
        m_nir.reserve(3);
        m_nir.emplace_back(4, compress);
        m_nir.emplace_back(256, compress);
        m_nir.emplace_back(256, compress);
    }
}

void Context::init(const uint16_t* seed) {
    m_byte_used.init();
    for (auto& m : m_rgb_diff) m.init();
    for (auto& m : m_nir) m.init();
    for (int i = 0; i < 4; ++i) last[i] = seed[i];
    unused = false;
}

}  // namespace rgb14

namespace {

using rgb14::Context;
using layered::clamp_u8;

void load_colour(const uint8_t* item, bool nir, uint16_t* c) {
    c[0] = bytes::load<uint16_t>(item);
    c[1] = bytes::load<uint16_t>(item + 2);
    c[2] = bytes::load<uint16_t>(item + 4);
    c[3] = nir ? bytes::load<uint16_t>(item + 6) : 0;
}

void store_colour(uint8_t* item, bool nir, const uint16_t* c) {
    bytes::store<uint16_t>(item, c[0]);
    bytes::store<uint16_t>(item + 2, c[1]);
    bytes::store<uint16_t>(item + 4, c[2]);
    if (nir) bytes::store<uint16_t>(item + 6, c[3]);
}

inline uint32_t lo(uint16_t v) { return v & 0xFFu; }
inline uint32_t hi(uint16_t v) { return v >> 8; }
inline uint32_t u8(int32_t v) { return static_cast<uint32_t>(v) & 0xFFu; }

// Which colour bytes changed (bits 0-5, low and high byte of R, G, B) and
// whether G or B differ from R at all (bit 6).
uint32_t rgb_change_mask(const uint16_t* c, const uint16_t* last) {
    uint32_t sym = 0;
    for (int i = 0; i < 3; ++i) {
        sym |= uint32_t{lo(c[i]) != lo(last[i])} << (2 * i);
        sym |= uint32_t{hi(c[i]) != hi(last[i])} << (2 * i + 1);
    }
    const bool grey = lo(c[0]) == lo(c[1]) && lo(c[0]) == lo(c[2]) && hi(c[0]) == hi(c[1]) && hi(c[0]) == hi(c[2]);
    return sym | (uint32_t{!grey} << 6);
}

// Returns whether anything differed from `last`.
bool encode_rgb(ArithmeticEncoder& e, Context& m, const uint16_t* c, const uint16_t* last) {
    const uint32_t sym = rgb_change_mask(c, last);
    e.encode_symbol(m.m_byte_used, sym);
    int32_t diff_l = 0;
    int32_t diff_h = 0;
    if (sym & 1) {
        diff_l = static_cast<int32_t>(lo(c[0])) - static_cast<int32_t>(lo(last[0]));
        e.encode_symbol(m.m_rgb_diff[0], u8(diff_l));
    }
    if (sym & 2) {
        diff_h = static_cast<int32_t>(hi(c[0])) - static_cast<int32_t>(hi(last[0]));
        e.encode_symbol(m.m_rgb_diff[1], u8(diff_h));
    }
    if (sym & (1u << 6)) {
        if (sym & 4) {
            const int32_t corr = static_cast<int32_t>(lo(c[1])) - clamp_u8(diff_l + static_cast<int32_t>(lo(last[1])));
            e.encode_symbol(m.m_rgb_diff[2], u8(corr));
        }
        if (sym & 16) {
            diff_l = (diff_l + static_cast<int32_t>(lo(c[1])) - static_cast<int32_t>(lo(last[1]))) / 2;
            const int32_t corr = static_cast<int32_t>(lo(c[2])) - clamp_u8(diff_l + static_cast<int32_t>(lo(last[2])));
            e.encode_symbol(m.m_rgb_diff[4], u8(corr));
        }
        if (sym & 8) {
            const int32_t corr = static_cast<int32_t>(hi(c[1])) - clamp_u8(diff_h + static_cast<int32_t>(hi(last[1])));
            e.encode_symbol(m.m_rgb_diff[3], u8(corr));
        }
        if (sym & 32) {
            diff_h = (diff_h + static_cast<int32_t>(hi(c[1])) - static_cast<int32_t>(hi(last[1]))) / 2;
            const int32_t corr = static_cast<int32_t>(hi(c[2])) - clamp_u8(diff_h + static_cast<int32_t>(hi(last[2])));
            e.encode_symbol(m.m_rgb_diff[5], u8(corr));
        }
    }
    return sym != 0;
}

void decode_rgb(ArithmeticDecoder& d, Context& m, uint16_t* c, const uint16_t* last) {
    const uint32_t sym = d.decode_symbol(m.m_byte_used);
    uint32_t r_lo = lo(last[0]);
    uint32_t r_hi = hi(last[0]);
    if (sym & 1) r_lo = u8(static_cast<int32_t>(d.decode_symbol(m.m_rgb_diff[0]) + lo(last[0])));
    if (sym & 2) r_hi = u8(static_cast<int32_t>(d.decode_symbol(m.m_rgb_diff[1]) + hi(last[0])));
    c[0] = static_cast<uint16_t>(r_lo | (r_hi << 8));
    if (sym & (1u << 6)) {
        int32_t diff = static_cast<int32_t>(r_lo) - static_cast<int32_t>(lo(last[0]));
        uint32_t g_lo = lo(last[1]);
        uint32_t b_lo = lo(last[2]);
        if (sym & 4) {
            const uint32_t corr = d.decode_symbol(m.m_rgb_diff[2]);
            g_lo = u8(static_cast<int32_t>(corr) + clamp_u8(diff + static_cast<int32_t>(lo(last[1]))));
        }
        if (sym & 16) {
            const uint32_t corr = d.decode_symbol(m.m_rgb_diff[4]);
            diff = (diff + static_cast<int32_t>(g_lo) - static_cast<int32_t>(lo(last[1]))) / 2;
            b_lo = u8(static_cast<int32_t>(corr) + clamp_u8(diff + static_cast<int32_t>(lo(last[2]))));
        }
        diff = static_cast<int32_t>(r_hi) - static_cast<int32_t>(hi(last[0]));
        uint32_t g_hi = hi(last[1]);
        uint32_t b_hi = hi(last[2]);
        if (sym & 8) {
            const uint32_t corr = d.decode_symbol(m.m_rgb_diff[3]);
            g_hi = u8(static_cast<int32_t>(corr) + clamp_u8(diff + static_cast<int32_t>(hi(last[1]))));
        }
        if (sym & 32) {
            const uint32_t corr = d.decode_symbol(m.m_rgb_diff[5]);
            diff = (diff + static_cast<int32_t>(g_hi) - static_cast<int32_t>(hi(last[1]))) / 2;
            b_hi = u8(static_cast<int32_t>(corr) + clamp_u8(diff + static_cast<int32_t>(hi(last[2]))));
        }
        c[1] = static_cast<uint16_t>(g_lo | (g_hi << 8));
        c[2] = static_cast<uint16_t>(b_lo | (b_hi << 8));
    } else {
        c[1] = c[0];
        c[2] = c[0];
    }
}

bool encode_nir(ArithmeticEncoder& e, Context& m, uint16_t v, uint16_t last) {
    const uint32_t sym = uint32_t{lo(v) != lo(last)} | (uint32_t{hi(v) != hi(last)} << 1);
    e.encode_symbol(m.m_nir[0], sym);
    if (sym & 1) e.encode_symbol(m.m_nir[1], u8(static_cast<int32_t>(lo(v)) - static_cast<int32_t>(lo(last))));
    if (sym & 2) e.encode_symbol(m.m_nir[2], u8(static_cast<int32_t>(hi(v)) - static_cast<int32_t>(hi(last))));
    return sym != 0;
}

uint16_t decode_nir(ArithmeticDecoder& d, Context& m, uint16_t last) {
    const uint32_t sym = d.decode_symbol(m.m_nir[0]);
    uint32_t l = lo(last);
    uint32_t h = hi(last);
    if (sym & 1) l = u8(static_cast<int32_t>(d.decode_symbol(m.m_nir[1]) + lo(last)));
    if (sym & 2) h = u8(static_cast<int32_t>(d.decode_symbol(m.m_nir[2]) + hi(last)));
    return static_cast<uint16_t>(l | (h << 8));
}

}  // namespace

// Context switches follow the reference coder exactly: a channel seen for the
// first time in the chunk starts from the previous channel's last colour, but
// on a switch back to a known channel the previous channel's last colour
// remains the prediction (and is the one updated). Both directions agree, so
// this costs only compression.

void Rgb14Compressor::create_context(uint32_t ctx, const uint16_t* seed) {
    auto& c = contexts_[ctx];
    if (!c) c = std::make_unique<Context>(nir_, true);
    c->init(seed);
}

void Rgb14Compressor::init_first_point(const uint8_t* item, uint32_t& context) {
    enc_rgb_.reset();
    enc_nir_.reset();
    changed_rgb_ = false;
    changed_nir_ = false;
    for (auto& c : contexts_) {
        if (c) c->unused = true;
    }
    current_ = context & 3;
    uint16_t colour[4];
    load_colour(item, nir_, colour);
    create_context(current_, colour);
}

void Rgb14Compressor::compress(const uint8_t* item, uint32_t& context) {
    uint32_t last_ctx = current_;
    if (current_ != context) {
        current_ = context & 3;
        if (!contexts_[current_] || contexts_[current_]->unused) {
            create_context(current_, contexts_[last_ctx]->last);
            last_ctx = current_;
        }
    }
    Context& m = *contexts_[current_];
    uint16_t* last = contexts_[last_ctx]->last;
    uint16_t colour[4];
    load_colour(item, nir_, colour);
    if (encode_rgb(enc_rgb_, m, colour, last)) changed_rgb_ = true;
    if (nir_ && encode_nir(enc_nir_, m, colour[3], last[3])) changed_nir_ = true;
    for (int i = 0; i < 4; ++i) last[i] = colour[i];
}

void Rgb14Compressor::write_layer_sizes(std::vector<uint8_t>& out) {
    enc_rgb_.done();
    bytes::append<uint32_t>(out, changed_rgb_ ? static_cast<uint32_t>(enc_rgb_.bytes().size()) : 0u);
    if (nir_) {
        enc_nir_.done();
        bytes::append<uint32_t>(out, changed_nir_ ? static_cast<uint32_t>(enc_nir_.bytes().size()) : 0u);
    }
}

void Rgb14Compressor::write_layers(std::vector<uint8_t>& out) {
    if (changed_rgb_) bytes::append_bytes(out, enc_rgb_.bytes().data(), enc_rgb_.bytes().size());
    if (nir_ && changed_nir_) bytes::append_bytes(out, enc_nir_.bytes().data(), enc_nir_.bytes().size());
}

void Rgb14Decompressor::create_context(uint32_t ctx, const uint16_t* seed) {
    auto& c = contexts_[ctx];
    if (!c) c = std::make_unique<Context>(nir_, false);
    c->init(seed);
}

bool Rgb14Decompressor::read_layer_sizes(bytes::Cursor& in) {
    size_rgb_ = in.read<uint32_t>();
    size_nir_ = nir_ ? in.read<uint32_t>() : 0;
    return !in.failed();
}

bool Rgb14Decompressor::read_layers(bytes::Cursor& in) {
    const uint8_t* data = nullptr;
    if (!layered::take_layer(in, size_rgb_, data)) return false;
    if (size_rgb_) dec_rgb_.init(data, size_rgb_);
    if (!layered::take_layer(in, size_nir_, data)) return false;
    if (size_nir_) dec_nir_.init(data, size_nir_);
    return true;
}

void Rgb14Decompressor::init_first_point(const uint8_t* item, uint32_t& context) {
    for (auto& c : contexts_) {
        if (c) c->unused = true;
    }
    current_ = context & 3;
    uint16_t colour[4];
    load_colour(item, nir_, colour);
    create_context(current_, colour);
}

void Rgb14Decompressor::decompress(uint8_t* item, uint32_t& context) {
    uint32_t last_ctx = current_;
    if (current_ != context) {
        current_ = context & 3;
        if (!contexts_[current_] || contexts_[current_]->unused) {
            create_context(current_, contexts_[last_ctx]->last);
            last_ctx = current_;
        }
    }
    Context& m = *contexts_[current_];
    uint16_t* last = contexts_[last_ctx]->last;
    uint16_t colour[4] = {last[0], last[1], last[2], last[3]};
    if (size_rgb_) {
        decode_rgb(dec_rgb_, m, colour, last);
        for (int i = 0; i < 3; ++i) last[i] = colour[i];
    }
    if (nir_ && size_nir_) {
        colour[3] = decode_nir(dec_nir_, m, last[3]);
        last[3] = colour[3];
    }
    store_colour(item, nir_, colour);
}

bool Rgb14Decompressor::overrun() const {
    return (size_rgb_ && dec_rgb_.overrun()) || (size_nir_ && dec_nir_.overrun());
}

}  // namespace tevo::laz
