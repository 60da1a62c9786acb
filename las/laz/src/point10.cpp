/*
 * Codes the 20-byte core point with version 2 of the Point10 item. The compressor and decompressor
 * share Point10State, and init must seed it with the first record before any other call. Each
 * later point starts with a 6-bit mask of which non-coordinate fields changed. Next come only the
 * changed fields, then X and Y as differences predicted from per-return medians, then Z against
 * the last height at the same return level. Both directions must choose the same models and
 * contexts in the same order, since each updates its state identically and last_ always ends as a
 * copy of the point just handled.
 */
#include "point10.hpp"

#include <cstring>

#include "tevo/common/bytes.hpp"

namespace tevo::laz {

namespace {

using namespace point10;

int32_t ld32(const uint8_t* p) { return bytes::load<int32_t>(p); }
uint16_t ld16(const uint8_t* p) { return bytes::load<uint16_t>(p); }

}  // namespace

// The second argument of each IntegerCompressor matches the contexts it is later called with.
// Intensity uses 0-3 and dx uses 0-1. dy reaches at most 1+20 = 21, so it needs 22 contexts, and z
// reaches at most 1+18 = 19, so it needs 20.
Point10State::Point10State(bool compress)
    : compress_(compress),
      m_changed_values_(64, compress),
      ic_intensity_(16, 4),
      m_scan_angle_rank_{ArithmeticModel(256, compress), ArithmeticModel(256, compress)},
      ic_point_source_id_(16),
      m_bit_byte_(compress),
      m_classification_(compress),
      m_user_data_(compress),
      ic_dx_(32, 2),
      ic_dy_(32, 22),
      ic_z_(32, 20) {}

// All models, medians and last values go back to a fixed start, so the two directions begin from
// identical state. The 16 slots are indexed by the return map value m, and the 8 heights by the
// level l.
void Point10State::reset(const uint8_t* item) {
    for (int i = 0; i < 16; ++i) {
        last_x_diff_median5_[i].init();
        last_y_diff_median5_[i].init();
        last_intensity_[i] = 0;
    }
    for (int i = 0; i < 8; ++i) last_height_[i] = 0;
    m_changed_values_.init();
    m_scan_angle_rank_[0].init();
    m_scan_angle_rank_[1].init();
    m_bit_byte_.init();
    m_classification_.init();
    m_user_data_.init();
    // Only the side matching this object's direction is initialised in each integer coder.
    if (compress_) {
        ic_intensity_.init_compressor();
        ic_point_source_id_.init_compressor();
        ic_dx_.init_compressor();
        ic_dy_.init_compressor();
        ic_z_.init_compressor();
    } else {
        ic_intensity_.init_decompressor();
        ic_point_source_id_.init_decompressor();
        ic_dx_.init_decompressor();
        ic_dy_.init_decompressor();
        ic_z_.init_decompressor();
    }
    // The seed record becomes the point the next call predicts from.
    std::memcpy(last_, item, kPoint10Size);
}

void Point10Compressor::compress(ArithmeticEncoder& enc, const uint8_t* item) {
    const uint8_t bit_byte = item[kBitByte];
    // The low three bits of the bit byte hold r and the next three hold n. For example, 0x0A gives
    // r = 2 and n = 1, and together they select the map context m and the height level l.
    const uint32_t r = bit_byte & 7;
    const uint32_t n = (bit_byte >> 3) & 7;
    const uint32_t m = kNumberReturnMap[n][r];
    const uint32_t l = kNumberReturnLevel[n][r];
    const uint16_t intensity = ld16(item + kIntensity);

    // The intensity bit compares against the last intensity seen for context m, not against the
    // previous point. The other bits compare against the previous point.
    const uint32_t changed =
        (uint32_t{last_[kBitByte] != bit_byte} << 5) | (uint32_t{last_intensity_[m] != intensity} << 4) |
        (uint32_t{last_[kClassification] != item[kClassification]} << 3) |
        (uint32_t{last_[kScanAngle] != item[kScanAngle]} << 2) | (uint32_t{last_[kUserData] != item[kUserData]} << 1) |
        uint32_t{ld16(last_ + kSourceId) != ld16(item + kSourceId)};
    enc.encode_symbol(m_changed_values_, changed);

    // The bit byte, classification and user data each use a model chosen by that field's previous
    // value.
    if (changed & 32) enc.encode_symbol(m_bit_byte_[last_[kBitByte]], bit_byte);
    if (changed & 16) {
        ic_intensity_.compress(enc, last_intensity_[m], intensity, m < 3 ? m : 3);
        last_intensity_[m] = intensity;
    }
    if (changed & 8) {
        enc.encode_symbol(m_classification_[last_[kClassification]], item[kClassification]);
    }
    if (changed & 4) {
        // The scan angle is coded as its difference from the last one, folded by u8_fold. Bit 6 of
        // the bit byte picks one of the two models.
        enc.encode_symbol(m_scan_angle_rank_[(bit_byte >> 6) & 1],
                          u8_fold(static_cast<int32_t>(item[kScanAngle]) - last_[kScanAngle]));
    }
    if (changed & 2) enc.encode_symbol(m_user_data_[last_[kUserData]], item[kUserData]);
    if (changed & 1) ic_point_source_id_.compress(enc, ld16(last_ + kSourceId), ld16(item + kSourceId));

    // The difference uses wrapping arithmetic, and the median of earlier X differences for the
    // same m predicts it. Single returns (n == 1) get their own context.
    const int32_t dx = wrap_sub(ld32(item + kX), ld32(last_ + kX));
    ic_dx_.compress(enc, last_x_diff_median5_[m].get(), dx, n == 1);
    last_x_diff_median5_[m].add(dx);

    // dy's context is the bit count X just needed, rounded down to even and capped at 20, plus one
    // for a single return. For example, k = 7 gives 6 (7 for n == 1), and k = 25 gives 20.
    uint32_t k_bits = ic_dx_.k();
    const int32_t dy = wrap_sub(ld32(item + kY), ld32(last_ + kY));
    ic_dy_.compress(enc, last_y_diff_median5_[m].get(), dy, (n == 1) + (k_bits < 20 ? (k_bits & ~1u) : 20));
    last_y_diff_median5_[m].add(dy);

    // Z's context uses the average bit count of X and Y, capped at 18. Z itself is predicted from
    // the last height at level l, not from the previous point's Z.
    k_bits = (ic_dx_.k() + ic_dy_.k()) / 2;
    const int32_t z = ld32(item + kZ);
    ic_z_.compress(enc, last_height_[l], z, (n == 1) + (k_bits < 18 ? (k_bits & ~1u) : 18));
    last_height_[l] = z;

    std::memcpy(last_, item, kPoint10Size);
}

// The mask is decoded first, and the bit byte is decoded before r, n, m and l are derived. The
// compressor took those from the current point, so every later context depends on this order.
void Point10Decompressor::decompress(ArithmeticDecoder& dec, uint8_t* item) {
    const uint32_t changed = dec.decode_symbol(m_changed_values_);
    uint32_t r, n, m, l;
    if (changed) {
        if (changed & 32) {
            last_[kBitByte] = static_cast<uint8_t>(dec.decode_symbol(m_bit_byte_[last_[kBitByte]]));
        }
        r = last_[kBitByte] & 7;
        n = (last_[kBitByte] >> 3) & 7;
        m = kNumberReturnMap[n][r];
        l = kNumberReturnLevel[n][r];
        if (changed & 16) {
            const auto v = static_cast<uint16_t>(ic_intensity_.decompress(dec, last_intensity_[m], m < 3 ? m : 3));
            bytes::store<uint16_t>(last_ + kIntensity, v);
            last_intensity_[m] = v;
        } else {
            // An unchanged intensity means "equal to last_intensity_[m]". That can differ from the
            // previous point's intensity, so it is always written back.
            bytes::store<uint16_t>(last_ + kIntensity, last_intensity_[m]);
        }
        if (changed & 8) {
            last_[kClassification] = static_cast<uint8_t>(dec.decode_symbol(m_classification_[last_[kClassification]]));
        }
        if (changed & 4) {
            const uint32_t v = dec.decode_symbol(m_scan_angle_rank_[(last_[kBitByte] >> 6) & 1]);
            // Adding the decoded difference to the previous angle inverts the compressor's fold.
            last_[kScanAngle] = u8_fold(static_cast<int32_t>(v) + last_[kScanAngle]);
        }
        if (changed & 2) {
            last_[kUserData] = static_cast<uint8_t>(dec.decode_symbol(m_user_data_[last_[kUserData]]));
        }
        if (changed & 1) {
            bytes::store<uint16_t>(last_ + kSourceId,
                                   static_cast<uint16_t>(ic_point_source_id_.decompress(dec, ld16(last_ + kSourceId))));
        }
    } else {
        // With no change bits set, the bit byte is the previous one, so the contexts come straight
        // from last_.
        r = last_[kBitByte] & 7;
        n = (last_[kBitByte] >> 3) & 7;
        m = kNumberReturnMap[n][r];
        l = kNumberReturnLevel[n][r];
        bytes::store<uint16_t>(last_ + kIntensity, last_intensity_[m]);
    }

    // X must be decoded before Y, and Y before Z, because each coder's k() feeds the next context.
    const int32_t dx = ic_dx_.decompress(dec, last_x_diff_median5_[m].get(), n == 1);
    bytes::store<int32_t>(last_ + kX, wrap_add(ld32(last_ + kX), dx));
    last_x_diff_median5_[m].add(dx);

    uint32_t k_bits = ic_dx_.k();
    const int32_t dy =
        ic_dy_.decompress(dec, last_y_diff_median5_[m].get(), (n == 1) + (k_bits < 20 ? (k_bits & ~1u) : 20));
    bytes::store<int32_t>(last_ + kY, wrap_add(ld32(last_ + kY), dy));
    last_y_diff_median5_[m].add(dy);

    k_bits = (ic_dx_.k() + ic_dy_.k()) / 2;
    const int32_t z = ic_z_.decompress(dec, last_height_[l], (n == 1) + (k_bits < 18 ? (k_bits & ~1u) : 18));
    bytes::store<int32_t>(last_ + kZ, z);
    last_height_[l] = z;

    std::memcpy(item, last_, kPoint10Size);
}

}  // namespace tevo::laz
