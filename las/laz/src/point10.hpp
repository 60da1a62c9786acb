// Point10 version 2: the 20-byte core of point formats 0-5 (coordinates,
// intensity, return bits, classification, scan angle, user data, source id).
#pragma once

#include <cstdint>

#include "arithmetic_model.hpp"
#include "integer_compressor.hpp"
#include "item_codec.hpp"
#include "pointwise_common.hpp"

namespace tevo::laz {

inline constexpr uint16_t kPoint10Size = 20;

// Field offsets in the 20-byte record, for both versions.
namespace point10 {
inline constexpr int kX = 0, kY = 4, kZ = 8, kIntensity = 12, kBitByte = 14, kClassification = 15, kScanAngle = 16,
                     kUserData = 17, kSourceId = 18;
}  // namespace point10

// Prediction state and models, the same for both directions.
class Point10State {
protected:
    explicit Point10State(bool compress);
    void reset(const uint8_t* item);

    bool compress_;
    uint8_t last_[kPoint10Size] = {};
    uint16_t last_intensity_[16] = {};
    StreamingMedian5 last_x_diff_median5_[16];
    StreamingMedian5 last_y_diff_median5_[16];
    int32_t last_height_[8] = {};
    ArithmeticModel m_changed_values_;
    IntegerCompressor ic_intensity_;
    ArithmeticModel m_scan_angle_rank_[2];
    IntegerCompressor ic_point_source_id_;
    ModelsByPrevious m_bit_byte_;
    ModelsByPrevious m_classification_;
    ModelsByPrevious m_user_data_;
    IntegerCompressor ic_dx_;
    IntegerCompressor ic_dy_;
    IntegerCompressor ic_z_;
};

class Point10Compressor final : public FieldCompressor, private Point10State {
public:
    Point10Compressor() : Point10State(true) {}
    void init(const uint8_t* item) override { reset(item); }
    void compress(ArithmeticEncoder& enc, const uint8_t* item) override;
};

class Point10Decompressor final : public FieldDecompressor, private Point10State {
public:
    Point10Decompressor() : Point10State(false) {}
    void init(const uint8_t* item) override { reset(item); }
    void decompress(ArithmeticDecoder& dec, uint8_t* item) override;
};

}  // namespace tevo::laz
