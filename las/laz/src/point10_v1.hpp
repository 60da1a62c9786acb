// Point10 version 1: the 20-byte core of point formats 0-5 as the first LAZ
// releases code it: X, Y and Z first, X and Y predicted by the median of the
// last three differences, then a mask of the other fields that changed.
#pragma once

#include <cstdint>

#include "arithmetic_model.hpp"
#include "integer_compressor.hpp"
#include "item_codec.hpp"
#include "point10.hpp"
#include "pointwise_common.hpp"

namespace tevo::laz {

class Point10v1State {
protected:
    explicit Point10v1State(bool compress);
    void reset(const uint8_t* item);
    // The medians of the last three X and Y differences.
    int32_t median_x() const;
    int32_t median_y() const;
    void remember(int32_t dx, int32_t dy);

    bool compress_;
    uint8_t last_[kPoint10Size] = {};
    int32_t last_x_diff_[3] = {};
    int32_t last_y_diff_[3] = {};
    int last_incr_ = 0;
    IntegerCompressor ic_dx_;
    IntegerCompressor ic_dy_;
    IntegerCompressor ic_z_;
    IntegerCompressor ic_intensity_;
    IntegerCompressor ic_scan_angle_rank_;
    IntegerCompressor ic_point_source_id_;
    ArithmeticModel m_changed_values_;
    ModelsByPrevious m_bit_byte_;
    ModelsByPrevious m_classification_;
    ModelsByPrevious m_user_data_;
};

class Point10v1Compressor final : public FieldCompressor, private Point10v1State {
public:
    Point10v1Compressor() : Point10v1State(true) {}
    void init(const uint8_t* item) override { reset(item); }
    void compress(ArithmeticEncoder& enc, const uint8_t* item) override;
};

class Point10v1Decompressor final : public FieldDecompressor, private Point10v1State {
public:
    Point10v1Decompressor() : Point10v1State(false) {}
    void init(const uint8_t* item) override { reset(item); }
    void decompress(ArithmeticDecoder& dec, uint8_t* item) override;
};

}  // namespace tevo::laz
