/*
 * Codes the colour of each point, and for RGBNIR14 also its near-infrared value, against the last
 * values stored for the point's context. Colour and near-infrared go to separate arithmetic
 * encoders. For colour, a 7-bit mask of changed bytes plus a grey flag goes first, then red bytes
 * as wrapped differences to the old bytes, then green and blue bytes against predictions built
 * from red's change. Near-infrared has its own 2-bit mask and two byte models. Sizes and layers
 * are emitted colour first, then near-infrared, and read back in that order. On decoding, a layer
 * of size zero means its values are copied from the last ones.
 */
#include "rgb14.hpp"

namespace tevo::laz {

namespace rgb14 {

// Near-infrared models exist only for RGBNIR14: m_nir[0] has 4 symbols for the 2-bit byte mask,
// and m_nir[1] and m_nir[2] code the low and high byte differences.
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

// seed holds four values; for RGB14, load_colour sets the fourth to 0, so last[3] starts at 0.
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
    // RGB14 items have only six bytes, so the fourth slot is zeroed rather than read, and
    // store_colour writes it back only for RGBNIR14.
    c[3] = nir ? bytes::load<uint16_t>(item + 6) : 0;
}

void store_colour(uint8_t* item, bool nir, const uint16_t* c) {
    bytes::store<uint16_t>(item, c[0]);
    bytes::store<uint16_t>(item + 2, c[1]);
    bytes::store<uint16_t>(item + 4, c[2]);
    if (nir) bytes::store<uint16_t>(item + 6, c[3]);
}

// Byte `plane` (0 low, 1 high) of a 16-bit value.
inline int32_t byte_of(uint16_t v, uint32_t plane) { return (v >> (8 * plane)) & 0xFF; }
inline uint32_t u8(int32_t v) { return static_cast<uint32_t>(v) & 0xFFu; }

// A byte coded as its difference to a prediction, wrapping.
inline uint32_t byte_code(int32_t value, int32_t prediction) { return u8(value - prediction); }
// Inverse of byte_code, adding the prediction back modulo 256. Example: value 3 with prediction
// 250 is coded as 9 (3 - 250 = -247, whose low byte is 9), and 9 + 250 = 259 decodes back to 3.
inline uint32_t byte_of_code(uint32_t code, int32_t prediction) { return u8(static_cast<int32_t>(code) + prediction); }

// The colour change mask: which bytes differ from the last colour, bit
// 2 * colour + plane for R (0), G (1) and B (2), and whether G or B differ
// from R at all. The byte models follow the same order.
enum Colour : uint32_t { kRed, kGreen, kBlue };
// Set whenever green or blue differs from red; rgb_change_mask compares whole 16-bit values, which
// is the same as comparing both bytes.
constexpr uint32_t kNotGrey = 1u << 6;
constexpr uint32_t byte_bit(uint32_t colour, uint32_t plane) { return 1u << (2 * colour + plane); }
inline ArithmeticModel& byte_model(Context& m, uint32_t colour, uint32_t plane) {
    return m.m_rgb_diff[2 * colour + plane];
}

// Green and blue of a byte plane are predicted from red's change there, blue
// from green's as well.
inline int32_t green_prediction(int32_t red_diff, const uint16_t* last, uint32_t plane) {
    // Example: red's byte went from 100 to 110 and green's old byte was 250, so 260 is clamped to
    // 255.
    return u8_clamp(red_diff + byte_of(last[kGreen], plane));
}
inline int32_t blue_prediction(int32_t red_diff, int32_t green, const uint16_t* last, uint32_t plane) {
    // Half the sum of red's change and green's change is added to blue's old byte, with division
    // truncating toward zero. Example: red change 10, green 250 to 255, old blue 40 gives (10 + 5)
    // / 2 = 7, so the prediction is 47.
    return u8_clamp((red_diff + green - byte_of(last[kGreen], plane)) / 2 + byte_of(last[kBlue], plane));
}

uint32_t rgb_change_mask(const uint16_t* c, const uint16_t* last) {
    uint32_t sym = 0;
    for (uint32_t colour : {kRed, kGreen, kBlue}) {
        for (uint32_t plane = 0; plane < 2; ++plane) {
            sym |= uint32_t{byte_of(c[colour], plane) != byte_of(last[colour], plane)} * byte_bit(colour, plane);
        }
    }
    return sym | (c[kRed] == c[kGreen] && c[kRed] == c[kBlue] ? 0 : kNotGrey);
}

void encode_green_blue(ArithmeticEncoder& e, Context& m, uint32_t sym, const uint16_t* c, const uint16_t* last,
                       uint32_t plane) {
    // Taken from the actual bytes, so it is 0 for an unchanged red byte, the same value
    // decode_green_blue derives from its decoded red byte.
    const int32_t red_diff = byte_of(c[kRed], plane) - byte_of(last[kRed], plane);
    // Green's current byte enters blue's prediction whether or not green changed; when unchanged
    // it equals the old byte and its term is zero.
    const int32_t green = byte_of(c[kGreen], plane);
    if (sym & byte_bit(kGreen, plane)) {
        e.encode_symbol(byte_model(m, kGreen, plane), byte_code(green, green_prediction(red_diff, last, plane)));
    }
    if (sym & byte_bit(kBlue, plane)) {
        e.encode_symbol(byte_model(m, kBlue, plane),
                        byte_code(byte_of(c[kBlue], plane), blue_prediction(red_diff, green, last, plane)));
    }
}

// The green and blue bytes of the plane, the last ones where unchanged, as
// (blue << 8 | green).
[[gnu::always_inline]] inline uint32_t decode_green_blue(ArithmeticDecoder& d, Context& m, uint32_t sym, uint32_t red,
                                                         const uint16_t* last, uint32_t plane) {
    // red must be this plane's already decoded red byte, so decode_red runs first.
    const int32_t red_diff = static_cast<int32_t>(red) - byte_of(last[kRed], plane);
    uint32_t green = static_cast<uint32_t>(byte_of(last[kGreen], plane));
    uint32_t blue = static_cast<uint32_t>(byte_of(last[kBlue], plane));
    if (sym & byte_bit(kGreen, plane)) {
        green = byte_of_code(d.decode_symbol(byte_model(m, kGreen, plane)), green_prediction(red_diff, last, plane));
    }
    if (sym & byte_bit(kBlue, plane)) {
        blue = byte_of_code(d.decode_symbol(byte_model(m, kBlue, plane)),
                            blue_prediction(red_diff, static_cast<int32_t>(green), last, plane));
    }
    // Both bytes go back in one value so decode_rgb can split the planes into green and blue.
    return green | (blue << 8);
}

// Returns whether anything differed from `last`.
bool encode_rgb(ArithmeticEncoder& e, Context& m, const uint16_t* c, const uint16_t* last) {
    const uint32_t sym = rgb_change_mask(c, last);
    e.encode_symbol(m.m_byte_used, sym);
    // Both red bytes precede any green or blue byte; decode_rgb reads in the same order, as the
    // arithmetic coder requires.
    for (uint32_t plane = 0; plane < 2; ++plane) {
        if (sym & byte_bit(kRed, plane)) {
            e.encode_symbol(byte_model(m, kRed, plane), byte_code(byte_of(c[kRed], plane), byte_of(last[kRed], plane)));
        }
    }
    if (sym & kNotGrey) {
        encode_green_blue(e, m, sym, c, last, 0);
        encode_green_blue(e, m, sym, c, last, 1);
    }
    // compress sets the layer's changed flag only on a non-zero mask and never clears it.
    return sym != 0;
}

// A red byte, the last one's where unchanged.
[[gnu::always_inline]] inline uint32_t decode_red(ArithmeticDecoder& d, Context& m, uint32_t sym, const uint16_t* last,
                                                  uint32_t plane) {
    const int32_t prediction = byte_of(last[kRed], plane);
    if (sym & byte_bit(kRed, plane)) return byte_of_code(d.decode_symbol(byte_model(m, kRed, plane)), prediction);
    return static_cast<uint32_t>(prediction);
}

void decode_rgb(ArithmeticDecoder& d, Context& m, uint16_t* c, const uint16_t* last) {
    const uint32_t sym = d.decode_symbol(m.m_byte_used);
    // Each byte apart rather than in a loop, so that every branch keeps its
    // own history; a braced list decodes them in order.
    const uint32_t red[2] = {decode_red(d, m, sym, last, 0), decode_red(d, m, sym, last, 1)};
    c[kRed] = static_cast<uint16_t>(red[0] | (red[1] << 8));
    if (sym & kNotGrey) {
        const uint32_t low = decode_green_blue(d, m, sym, red[0], last, 0);
        const uint32_t high = decode_green_blue(d, m, sym, red[1], last, 1);
        // low holds green in bits 0..7 and blue in bits 8..15 of the low plane, and high holds the
        // same for the high plane. The masks and shifts join each channel's two bytes.
        c[kGreen] = static_cast<uint16_t>((low & 0xFFu) | ((high & 0xFFu) << 8));
        c[kBlue] = static_cast<uint16_t>((low >> 8) | (high & 0xFF00u));
    } else {
        // Grey point: green and blue take red's value.
        c[kGreen] = c[kRed];
        c[kBlue] = c[kRed];
    }
}

// Near-infrared: a mask of the changed bytes, then each changed one.
bool encode_nir(ArithmeticEncoder& e, Context& m, uint16_t v, uint16_t last) {
    uint32_t sym = 0;
    for (uint32_t plane = 0; plane < 2; ++plane) {
        sym |= uint32_t{byte_of(v, plane) != byte_of(last, plane)} << plane;
    }
    // Four symbols, one per 2-bit mask.
    e.encode_symbol(m.m_nir[0], sym);
    for (uint32_t plane = 0; plane < 2; ++plane) {
        if (sym & (1u << plane)) {
            e.encode_symbol(m.m_nir[1 + plane], byte_code(byte_of(v, plane), byte_of(last, plane)));
        }
    }
    return sym != 0;
}

// A near-infrared byte, the last one's where unchanged.
[[gnu::always_inline]] inline uint32_t decode_nir_byte(ArithmeticDecoder& d, Context& m, uint32_t sym, uint16_t last,
                                                       uint32_t plane) {
    const int32_t prediction = byte_of(last, plane);
    if (sym & (1u << plane)) return byte_of_code(d.decode_symbol(m.m_nir[1 + plane]), prediction);
    return static_cast<uint32_t>(prediction);
}

uint16_t decode_nir(ArithmeticDecoder& d, Context& m, uint16_t last) {
    const uint32_t sym = d.decode_symbol(m.m_nir[0]);
    const uint32_t low = decode_nir_byte(d, m, sym, last, 0);
    const uint32_t high = decode_nir_byte(d, m, sym, last, 1);
    return static_cast<uint16_t>(low | (high << 8));
}

}  // namespace

// Restarts both layers, then seeds the context with this point's colour so the next point of that
// context is predicted from it.
void Rgb14Compressor::init_first_point(const uint8_t* item, uint32_t& context) {
    rgb_.reset();
    nir_layer_.reset();
    uint16_t colour[4];
    load_colour(item, nir_, colour);
    contexts_.start(context, colour);
}

void Rgb14Compressor::compress(const uint8_t* item, uint32_t& context) {
    // m holds the selected context's models; prev.last is the colour the predictions start from,
    // and it is overwritten below with this point's colour.
    const auto [m, prev] = contexts_.select(context);
    uint16_t* last = prev.last;
    uint16_t colour[4];
    load_colour(item, nir_, colour);
    // The changed flag stays true once any point altered the colour.
    if (encode_rgb(rgb_.enc, m, colour, last)) rgb_.changed = true;
    // Near-infrared goes to its own encoder and is compared with last[3]; for RGB14 that is 0 and
    // is not coded.
    if (nir_ && encode_nir(nir_layer_.enc, m, colour[3], last[3])) nir_layer_.changed = true;
    for (int i = 0; i < 4; ++i) last[i] = colour[i];
}

// Colour first, then near-infrared for RGBNIR14; the decompressor reads in the same order.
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
        // Without near-infrared there is no size to read; a zero size makes decompress skip that
        // layer.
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
    // Starting from the last values means a skipped layer leaves them unchanged.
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
