/*
 * Codes the 20-byte core point with version 1 of the Point10 item. It mirrors version 2 but codes
 * X, Y and Z first and the change mask after them. The compressor and decompressor share
 * Point10v1State, and init must seed it with the first record before any other call. X and Y are
 * predicted by the median of a three-slot ring of recent differences, which remember updates after
 * each point. Z is predicted by the previous point's Z. The Y, Z and scan-angle contexts all come
 * from the bit counts the X and Y coders just used, so both directions must code fields in the
 * same order.
 */
#include "point10_v1.hpp"

#include <algorithm>
#include <cstring>

#include "tevo/common/bytes.hpp"

namespace tevo::laz {

namespace {

using namespace point10;

// Bits of the change mask; version 2 swaps the first two.
constexpr uint32_t kIntensityChanged = 32, kBitByteChanged = 16, kClassChanged = 8, kScanChanged = 4,
                   kUserDataChanged = 2, kSourceChanged = 1;

int32_t ld32(const uint8_t* p) { return bytes::load<int32_t>(p); }
uint16_t ld16(const uint8_t* p) { return bytes::load<uint16_t>(p); }
// This returns the middle of three values. For example, {5, -2, 9} gives max(min(5,-2),
// min(max(5,-2), 9)) = max(-2, 5) = 5.
int32_t median3(const int32_t (&d)[3]) { return std::max(std::min(d[0], d[1]), std::min(std::max(d[0], d[1]), d[2])); }
// The context of Y and Z: the bit length of the corrections before, capped.
uint32_t k_context(uint32_t k) { return std::min(k, 19u); }

}  // namespace

// dy and z take 20 contexts, matching k_context's range of 0-19. The scan angle coder takes 2, one
// for each outcome of the k_bits < 3 test.
Point10v1State::Point10v1State(bool compress)
    : compress_(compress),
      ic_dx_(32),
      ic_dy_(32, 20),
      ic_z_(32, 20),
      ic_intensity_(16),
      ic_scan_angle_rank_(8, 2),
      ic_point_source_id_(16),
      m_changed_values_(64, compress),
      m_bit_byte_(compress),
      m_classification_(compress),
      m_user_data_(compress) {}

// Zeroed difference rings make both medians predict 0 for the first point after a reset.
void Point10v1State::reset(const uint8_t* item) {
    std::fill(std::begin(last_x_diff_), std::end(last_x_diff_), 0);
    std::fill(std::begin(last_y_diff_), std::end(last_y_diff_), 0);
    last_incr_ = 0;
    for (auto* ic : {&ic_dx_, &ic_dy_, &ic_z_, &ic_intensity_, &ic_scan_angle_rank_, &ic_point_source_id_}) {
        ic->init(compress_);
    }
    m_changed_values_.init();
    m_bit_byte_.init();
    m_classification_.init();
    m_user_data_.init();
    std::memcpy(last_, item, kPoint10Size);
}

int32_t Point10v1State::median_x() const { return median3(last_x_diff_); }
int32_t Point10v1State::median_y() const { return median3(last_y_diff_); }

// The slot being overwritten cycles 0, 1, 2, 0, so the medians always cover the last three points.
void Point10v1State::remember(int32_t dx, int32_t dy) {
    last_x_diff_[last_incr_] = dx;
    last_y_diff_[last_incr_] = dy;
    last_incr_ = last_incr_ == 2 ? 0 : last_incr_ + 1;
}

// The coordinates are coded before the mask, so the averaged k_bits is known when the scan angle
// is coded.
void Point10v1Compressor::compress(ArithmeticEncoder& enc, const uint8_t* item) {
    const int32_t dx = wrap_sub(ld32(item + kX), ld32(last_ + kX));
    const int32_t dy = wrap_sub(ld32(item + kY), ld32(last_ + kY));
    ic_dx_.compress(enc, median_x(), dx);
    uint32_t k_bits = ic_dx_.k();
    ic_dy_.compress(enc, median_y(), dy, k_context(k_bits));
    // The averaged bit count serves as Z's context and later as the scan angle's. For example, dx
    // k = 4 and dy k = 1 average to 2, which makes k_bits < 3 true.
    k_bits = (k_bits + ic_dy_.k()) / 2;
    ic_z_.compress(enc, ld32(last_ + kZ), ld32(item + kZ), k_context(k_bits));

    const uint32_t changed = (ld16(last_ + kIntensity) != ld16(item + kIntensity) ? kIntensityChanged : 0) |
                             (last_[kBitByte] != item[kBitByte] ? kBitByteChanged : 0) |
                             (last_[kClassification] != item[kClassification] ? kClassChanged : 0) |
                             (last_[kScanAngle] != item[kScanAngle] ? kScanChanged : 0) |
                             (last_[kUserData] != item[kUserData] ? kUserDataChanged : 0) |
                             (ld16(last_ + kSourceId) != ld16(item + kSourceId) ? kSourceChanged : 0);
    // One 64-symbol model codes the six-bit mask, with no context from the previous point.
    enc.encode_symbol(m_changed_values_, changed);
    if (changed & kIntensityChanged) ic_intensity_.compress(enc, ld16(last_ + kIntensity), ld16(item + kIntensity));
    if (changed & kBitByteChanged) enc.encode_symbol(m_bit_byte_[last_[kBitByte]], item[kBitByte]);
    if (changed & kClassChanged) enc.encode_symbol(m_classification_[last_[kClassification]], item[kClassification]);
    if (changed & kScanChanged) ic_scan_angle_rank_.compress(enc, last_[kScanAngle], item[kScanAngle], k_bits < 3);
    if (changed & kUserDataChanged) enc.encode_symbol(m_user_data_[last_[kUserData]], item[kUserData]);
    if (changed & kSourceChanged) ic_point_source_id_.compress(enc, ld16(last_ + kSourceId), ld16(item + kSourceId));

    // The differences are stored only after every field is coded, so the medians used for this
    // point never include it.
    remember(dx, dy);
    std::memcpy(last_, item, kPoint10Size);
}

// The field order matches compress exactly: X, Y, Z, the mask, then the changed fields in mask-bit
// order.
void Point10v1Decompressor::decompress(ArithmeticDecoder& dec, uint8_t* item) {
    const int32_t dx = ic_dx_.decompress(dec, median_x());
    bytes::store<int32_t>(last_ + kX, wrap_add(ld32(last_ + kX), dx));
    uint32_t k_bits = ic_dx_.k();
    const int32_t dy = ic_dy_.decompress(dec, median_y(), k_context(k_bits));
    bytes::store<int32_t>(last_ + kY, wrap_add(ld32(last_ + kY), dy));
    // k_bits must be averaged here just as in compress, because both Z and the scan angle below
    // read it.
    k_bits = (k_bits + ic_dy_.k()) / 2;
    bytes::store<int32_t>(last_ + kZ, ic_z_.decompress(dec, ld32(last_ + kZ), k_context(k_bits)));

    const uint32_t changed = dec.decode_symbol(m_changed_values_);
    if (changed & kIntensityChanged) {
        bytes::store<uint16_t>(last_ + kIntensity,
                               static_cast<uint16_t>(ic_intensity_.decompress(dec, ld16(last_ + kIntensity))));
    }
    if (changed & kBitByteChanged) {
        last_[kBitByte] = static_cast<uint8_t>(dec.decode_symbol(m_bit_byte_[last_[kBitByte]]));
    }
    if (changed & kClassChanged) {
        last_[kClassification] = static_cast<uint8_t>(dec.decode_symbol(m_classification_[last_[kClassification]]));
    }
    if (changed & kScanChanged) {
        // The scan angle is decoded directly against the previous value, with the context set by
        // whether the coordinates needed fewer than 3 bits on average.
        last_[kScanAngle] = static_cast<uint8_t>(ic_scan_angle_rank_.decompress(dec, last_[kScanAngle], k_bits < 3));
    }
    if (changed & kUserDataChanged) {
        last_[kUserData] = static_cast<uint8_t>(dec.decode_symbol(m_user_data_[last_[kUserData]]));
    }
    if (changed & kSourceChanged) {
        bytes::store<uint16_t>(last_ + kSourceId,
                               static_cast<uint16_t>(ic_point_source_id_.decompress(dec, ld16(last_ + kSourceId))));
    }

    // The ring is updated only after decoding ends, matching the compressor, so the next point's
    // medians agree.
    remember(dx, dy);
    std::memcpy(item, last_, kPoint10Size);
}

}  // namespace tevo::laz
