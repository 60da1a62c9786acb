/*
 * Each six-byte colour record is coded as changes to the previous one. A 7-bit mask goes first: it
 * says which of the six bytes moved and whether the channels are not all equal. Each moved red
 * byte is then coded as its wrapped difference to the old byte. Each moved green or blue byte is
 * coded against a prediction that adds red's change (for blue, the mean of red's and green's
 * change) to the old byte, clamped to 0..255. Compressor and decompressor run the same steps in
 * the same order and both update last_, so their models stay in step.
 */
#include "rgb12.hpp"

#include "pointwise_common.hpp"
#include "tevo/common/bytes.hpp"

namespace tevo::laz {

// The mask model has 128 symbols, one per 7-bit mask. Each byte model has 256 symbols, one per
// wrapped byte difference, and is indexed 2 * channel + plane: 0/1 red low/high, 2/3 green, 4/5
// blue.
Rgb12State::Rgb12State(bool compress)
    : m_byte_used_(128, compress), m_rgb_diff_{ArithmeticModel(256, compress), ArithmeticModel(256, compress),
                                               ArithmeticModel(256, compress), ArithmeticModel(256, compress),
                                               ArithmeticModel(256, compress), ArithmeticModel(256, compress)} {}

// Must run with the first point's colour before compress or decompress; it resets every model and
// seeds last_ so the next point is coded against that colour.
void Rgb12State::reset(const uint8_t* item) {
    m_byte_used_.init();
    for (auto& m : m_rgb_diff_) m.init();
    for (int i = 0; i < 3; ++i) last_[i] = bytes::load<uint16_t>(item + 2 * i);
}

void Rgb12Compressor::compress(ArithmeticEncoder& enc, const uint8_t* item) {
    uint16_t c[3];
    for (int i = 0; i < 3; ++i) c[i] = bytes::load<uint16_t>(item + 2 * i);
    const auto lo = [](uint16_t v) { return static_cast<int32_t>(v & 0xFF); };
    const auto hi = [](uint16_t v) { return static_cast<int32_t>(v >> 8); };

    // Bits 0..5: for red, green and blue in turn, whether the low byte (even bit) and the high
    // byte (odd bit) changed since the last point.
    uint32_t sym = uint32_t{lo(last_[0]) != lo(c[0])} | (uint32_t{hi(last_[0]) != hi(c[0])} << 1) |
                   (uint32_t{lo(last_[1]) != lo(c[1])} << 2) | (uint32_t{hi(last_[1]) != hi(c[1])} << 3) |
                   (uint32_t{lo(last_[2]) != lo(c[2])} << 4) | (uint32_t{hi(last_[2]) != hi(c[2])} << 5);
    // Bit 6: the channels differ, so green and blue are coded on their own.
    sym |= uint32_t{lo(c[0]) != lo(c[1]) || lo(c[0]) != lo(c[2]) || hi(c[0]) != hi(c[1]) || hi(c[0]) != hi(c[2])} << 6;
    enc.encode_symbol(m_byte_used_, sym);

    // Red's change per plane stays 0 when that byte is unchanged, which is the same value the
    // decoder recomputes from the bytes it has.
    int32_t diff_l = 0, diff_h = 0;
    if (sym & 1) {
        diff_l = lo(c[0]) - lo(last_[0]);
        // The difference is folded to one byte, so -1 is sent as 255; the decoder adds it back
        // modulo 256.
        enc.encode_symbol(m_rgb_diff_[0], u8_fold(diff_l));
    }
    if (sym & 2) {
        diff_h = hi(c[0]) - hi(last_[0]);
        enc.encode_symbol(m_rgb_diff_[1], u8_fold(diff_h));
    }
    // When bit 6 is clear the decoder copies red into green and blue, so nothing more is sent for
    // them.
    if (sym & 64) {
        if (sym & 4) {
            // Example: red low went from 100 to 110 (diff 10) and green low was 50, so the
            // prediction is 60 and a new green of 63 sends 3. The clamp keeps the prediction
            // within a byte, so 250 + 10 becomes 255.
            enc.encode_symbol(m_rgb_diff_[2], u8_fold(lo(c[1]) - u8_clamp(diff_l + lo(last_[1]))));
        }
        if (sym & 16) {
            // Blue's prediction uses the mean of red's and green's change, with division
            // truncating toward zero, so -5 / 2 is -2. If green's low byte did not change its term
            // is zero, matching the decoder, which then holds the old byte.
            diff_l = (diff_l + lo(c[1]) - lo(last_[1])) / 2;
            enc.encode_symbol(m_rgb_diff_[4], u8_fold(lo(c[2]) - u8_clamp(diff_l + lo(last_[2]))));
        }
        if (sym & 8) {
            enc.encode_symbol(m_rgb_diff_[3], u8_fold(hi(c[1]) - u8_clamp(diff_h + hi(last_[1]))));
        }
        if (sym & 32) {
            diff_h = (diff_h + hi(c[1]) - hi(last_[1])) / 2;
            enc.encode_symbol(m_rgb_diff_[5], u8_fold(hi(c[2]) - u8_clamp(diff_h + hi(last_[2]))));
        }
    }
    // Updated only after every symbol is sent, since all predictions above read the old colour.
    for (int i = 0; i < 3; ++i) last_[i] = c[i];
}

void Rgb12Decompressor::decompress(ArithmeticDecoder& dec, uint8_t* item) {
    const auto lo = [](uint16_t v) { return static_cast<int32_t>(v & 0xFF); };
    const auto hi = [](uint16_t v) { return static_cast<int32_t>(v >> 8); };
    uint16_t c[3];
    const uint32_t sym = dec.decode_symbol(m_byte_used_);
    if (sym & 1) {
        const auto corr = static_cast<int32_t>(dec.decode_symbol(m_rgb_diff_[0]));
        c[0] = u8_fold(corr + lo(last_[0]));
    } else {
        c[0] = static_cast<uint16_t>(last_[0] & 0xFF);
    }
    if (sym & 2) {
        const auto corr = static_cast<int32_t>(dec.decode_symbol(m_rgb_diff_[1]));
        c[0] |= static_cast<uint16_t>(u8_fold(corr + hi(last_[0])) << 8);
    } else {
        c[0] |= static_cast<uint16_t>(last_[0] & 0xFF00);
    }
    if (sym & 64) {
        // Recomputed from the decoded red byte; it is 0 when bit 0 was clear, just as on the
        // encoder side.
        int32_t diff = lo(c[0]) - lo(last_[0]);
        if (sym & 4) {
            const auto corr = static_cast<int32_t>(dec.decode_symbol(m_rgb_diff_[2]));
            c[1] = u8_fold(corr + u8_clamp(diff + lo(last_[1])));
        } else {
            c[1] = static_cast<uint16_t>(last_[1] & 0xFF);
        }
        if (sym & 16) {
            const auto corr = static_cast<int32_t>(dec.decode_symbol(m_rgb_diff_[4]));
            diff = (diff + lo(c[1]) - lo(last_[1])) / 2;
            c[2] = u8_fold(corr + u8_clamp(diff + lo(last_[2])));
        } else {
            c[2] = static_cast<uint16_t>(last_[2] & 0xFF);
        }
        // The high plane starts again from red's high-byte change; the low plane's averaged diff
        // is not carried over.
        diff = hi(c[0]) - hi(last_[0]);
        if (sym & 8) {
            const auto corr = static_cast<int32_t>(dec.decode_symbol(m_rgb_diff_[3]));
            c[1] |= static_cast<uint16_t>(u8_fold(corr + u8_clamp(diff + hi(last_[1]))) << 8);
        } else {
            c[1] |= static_cast<uint16_t>(last_[1] & 0xFF00);
        }
        if (sym & 32) {
            const auto corr = static_cast<int32_t>(dec.decode_symbol(m_rgb_diff_[5]));
            diff = (diff + hi(c[1]) - hi(last_[1])) / 2;
            c[2] |= static_cast<uint16_t>(u8_fold(corr + u8_clamp(diff + hi(last_[2]))) << 8);
        } else {
            c[2] |= static_cast<uint16_t>(last_[2] & 0xFF00);
        }
    } else {
        // Grey point: all three channels take red's value.
        c[1] = c[0];
        c[2] = c[0];
    }
    for (int i = 0; i < 3; ++i) {
        last_[i] = c[i];
        bytes::store<uint16_t>(item + 2 * i, c[i]);
    }
}

}  // namespace tevo::laz
