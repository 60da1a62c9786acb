#include "rgb14.hpp"

namespace tevo::laz {

namespace rgb14 {

Context::Context(Config config) : m_byte_used(128, config.compress) {
    m_rgb_diff.reserve(6);
    for (int i = 0; i < 6; ++i) m_rgb_diff.emplace_back(256, config.compress);
    if (config.nir) {
        m_nir.reserve(3);
        m_nir.emplace_back(4, config.compress);
        m_nir.emplace_back(256, config.compress);
        m_nir.emplace_back(256, config.compress);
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

// Byte `plane` (0 low, 1 high) of a 16-bit value.
inline int32_t byte_of(uint16_t v, uint32_t plane) { return (v >> (8 * plane)) & 0xFF; }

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

// Green and blue of one byte plane, predicted from red's change there (and
// blue from green's as well). In `sym`, a plane's bits for R, G and B are 1, 4
// and 16 shifted by the plane; so are its models.
void encode_green_blue(ArithmeticEncoder& e, Context& m, uint32_t sym, const uint16_t* c, const uint16_t* last,
                       uint32_t plane) {
    int32_t diff = byte_of(c[0], plane) - byte_of(last[0], plane);
    if (sym & (4u << plane)) {
        const int32_t corr = byte_of(c[1], plane) - u8_clamp(diff + byte_of(last[1], plane));
        e.encode_symbol(m.m_rgb_diff[2 + plane], u8(corr));
    }
    if (sym & (16u << plane)) {
        diff = (diff + byte_of(c[1], plane) - byte_of(last[1], plane)) / 2;
        const int32_t corr = byte_of(c[2], plane) - u8_clamp(diff + byte_of(last[2], plane));
        e.encode_symbol(m.m_rgb_diff[4 + plane], u8(corr));
    }
}

// Returns the decoded green and blue bytes of the plane as (blue << 8 | green).
uint32_t decode_green_blue(ArithmeticDecoder& d, Context& m, uint32_t sym, uint32_t red, const uint16_t* last,
                           uint32_t plane) {
    int32_t diff = static_cast<int32_t>(red) - byte_of(last[0], plane);
    uint32_t green = static_cast<uint32_t>(byte_of(last[1], plane));
    uint32_t blue = static_cast<uint32_t>(byte_of(last[2], plane));
    if (sym & (4u << plane)) {
        const uint32_t corr = d.decode_symbol(m.m_rgb_diff[2 + plane]);
        green = u8(static_cast<int32_t>(corr) + u8_clamp(diff + byte_of(last[1], plane)));
    }
    if (sym & (16u << plane)) {
        const uint32_t corr = d.decode_symbol(m.m_rgb_diff[4 + plane]);
        diff = (diff + static_cast<int32_t>(green) - byte_of(last[1], plane)) / 2;
        blue = u8(static_cast<int32_t>(corr) + u8_clamp(diff + byte_of(last[2], plane)));
    }
    return green | (blue << 8);
}

// Returns whether anything differed from `last`.
bool encode_rgb(ArithmeticEncoder& e, Context& m, const uint16_t* c, const uint16_t* last) {
    const uint32_t sym = rgb_change_mask(c, last);
    e.encode_symbol(m.m_byte_used, sym);
    for (uint32_t plane = 0; plane < 2; ++plane) {
        if (sym & (1u << plane)) {
            e.encode_symbol(m.m_rgb_diff[plane], u8(byte_of(c[0], plane) - byte_of(last[0], plane)));
        }
    }
    if (sym & (1u << 6)) {
        encode_green_blue(e, m, sym, c, last, 0);
        encode_green_blue(e, m, sym, c, last, 1);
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
        const uint32_t low = decode_green_blue(d, m, sym, r_lo, last, 0);
        const uint32_t high = decode_green_blue(d, m, sym, r_hi, last, 1);
        c[1] = static_cast<uint16_t>((low & 0xFFu) | ((high & 0xFFu) << 8));
        c[2] = static_cast<uint16_t>((low >> 8) | (high & 0xFF00u));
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

void Rgb14Compressor::init_first_point(const uint8_t* item, uint32_t& context) {
    rgb_.reset();
    nir_layer_.reset();
    uint16_t colour[4];
    load_colour(item, nir_, colour);
    contexts_.start(context, colour);
}

void Rgb14Compressor::compress(const uint8_t* item, uint32_t& context) {
    const auto [m, prev] = contexts_.select(context);
    uint16_t* last = prev.last;
    uint16_t colour[4];
    load_colour(item, nir_, colour);
    if (encode_rgb(rgb_.enc, m, colour, last)) rgb_.changed = true;
    if (nir_ && encode_nir(nir_layer_.enc, m, colour[3], last[3])) nir_layer_.changed = true;
    for (int i = 0; i < 4; ++i) last[i] = colour[i];
}

void Rgb14Compressor::write_layer_sizes(std::vector<uint8_t>& out) {
    rgb_.write_size(out);
    if (nir_) nir_layer_.write_size(out);
}

void Rgb14Compressor::write_layers(std::vector<uint8_t>& out) {
    rgb_.write(out);
    if (nir_) nir_layer_.write(out);
}

bool Rgb14Decompressor::read_layer_sizes(bytes::Cursor& in) {
    if (!rgb_.read_size(in)) return false;
    if (!nir_) {
        nir_layer_.size = 0;
        return true;
    }
    return nir_layer_.read_size(in);
}

bool Rgb14Decompressor::read_layers(bytes::Cursor& in) { return rgb_.take(in) && nir_layer_.take(in); }

void Rgb14Decompressor::init_first_point(const uint8_t* item, uint32_t& context) {
    uint16_t colour[4];
    load_colour(item, nir_, colour);
    contexts_.start(context, colour);
}

void Rgb14Decompressor::decompress(uint8_t* item, uint32_t& context) {
    const auto [m, prev] = contexts_.select(context);
    uint16_t* last = prev.last;
    uint16_t colour[4] = {last[0], last[1], last[2], last[3]};
    if (rgb_.size) {
        decode_rgb(rgb_.dec, m, colour, last);
        for (int i = 0; i < 3; ++i) last[i] = colour[i];
    }
    if (nir_ && nir_layer_.size) {
        colour[3] = decode_nir(nir_layer_.dec, m, last[3]);
        last[3] = colour[3];
    }
    store_colour(item, nir_, colour);
}

bool Rgb14Decompressor::overrun() const { return rgb_.overrun() || nir_layer_.overrun(); }

bool Rgb14Decompressor::layers_used_exactly() const { return rgb_.used_exactly() && nir_layer_.used_exactly(); }

}  // namespace tevo::laz
