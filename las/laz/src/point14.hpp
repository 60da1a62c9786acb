// The Point14 item (version 3): the 30-byte LAS 1.4 point core in nine layers
// (channel, returns and X/Y; Z; classification; flags; intensity; scan angle;
// user data; point source; GPS time), with one set of models per scanner
// channel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "arithmetic_model.hpp"
#include "gps_time.hpp"
#include "integer_compressor.hpp"
#include "layered_item.hpp"

namespace tevo::laz {

inline constexpr uint16_t kPoint14Size = 30;

namespace point14 {

// The fields of a stored record as the codec predicts them.
struct Fields {
    int32_t x = 0;
    int32_t y = 0;
    int32_t z = 0;
    uint16_t intensity = 0;
    uint8_t return_number = 0;      // 4 bits
    uint8_t number_of_returns = 0;  // 4 bits
    uint8_t flags = 0;              // edge << 5 | scan direction << 4 | classification flags
    uint8_t channel = 0;
    uint8_t classification = 0;
    uint8_t user_data = 0;
    int16_t scan_angle = 0;
    uint16_t point_source_id = 0;
    uint64_t gps_time = 0;  // the bits of the double
    bool gps_time_change = false;

    static Fields unpack(const uint8_t* p);
    void pack(uint8_t* p) const;
};

enum Layer : uint32_t {
    kChannelReturnsXY,
    kZ,
    kClassification,
    kFlags,
    kIntensity,
    kScanAngle,
    kUserData,
    kPointSource,
    kGpsTime,
    kLayerCount
};

// The models and predictors of one scanner channel.
struct Context {
    explicit Context(bool compress);
    // Fresh statistics; predictions start from `seed`.
    void init(const Fields& seed);

    bool compress;
    bool unused = true;
    Fields last_item;
    uint16_t last_intensity[8] = {};
    StreamingMedian5 last_x_diff_median5[12];
    StreamingMedian5 last_y_diff_median5[12];
    int32_t last_z[8] = {};

    std::vector<ArithmeticModel> m_changed_values;  // 8
    ArithmeticModel m_scanner_channel;
    std::unique_ptr<ArithmeticModel> m_number_of_returns[16];
    std::unique_ptr<ArithmeticModel> m_return_number[16];
    ArithmeticModel m_return_number_gps_same;
    IntegerCompressor ic_dx;
    IntegerCompressor ic_dy;
    IntegerCompressor ic_z;
    std::unique_ptr<ArithmeticModel> m_classification[64];
    std::unique_ptr<ArithmeticModel> m_flags[64];
    std::unique_ptr<ArithmeticModel> m_user_data[64];
    IntegerCompressor ic_intensity;
    IntegerCompressor ic_scan_angle;
    IntegerCompressor ic_point_source;

    GpsTimeCoder<GpsTimeVersion::kLayered> gps_time;
};

// The contexts of the four scanner channels and the one in use. Both
// directions switch channels through it, so they predict from the same point.
class Channels {
public:
    explicit Channels(bool compress) : compress_(compress) {}
    // The chunk's first record: every channel unused until seen, the record's
    // own channel fresh from it. Returns that channel.
    uint32_t start(const uint8_t* item);
    uint32_t current() const { return current_; }
    Context& context() { return *contexts_[current_]; }
    // Makes `channel` current; one not yet seen in the chunk starts from the
    // last point of the channel it follows.
    Context& switch_to(uint32_t channel);

private:
    Context& fresh(uint32_t channel, const Fields& seed);

    bool compress_;
    std::array<std::unique_ptr<Context>, 4> contexts_;
    uint32_t current_ = 0;
};

}  // namespace point14

class Point14Compressor final : public LayeredFieldCompressor {
public:
    Point14Compressor() : channels_(true) {}
    void init_first_point(const uint8_t* item, uint32_t& context) override;
    void compress(const uint8_t* item, uint32_t& context) override;
    void write_layer_sizes(std::vector<uint8_t>& out) override;
    void write_layers(std::vector<uint8_t>& out) override;

private:
    std::array<layered::OutLayer, point14::kLayerCount> layers_;
    point14::Channels channels_;
};

class Point14Decompressor final : public LayeredFieldDecompressor {
public:
    // `coordinates_only`: the layers after Z are located but read as empty,
    // so every record keeps the chunk's first values of their fields. The
    // X/Y and Z layers depend on nothing those layers carry.
    explicit Point14Decompressor(bool coordinates_only = false)
        : channels_(false), coordinates_only_(coordinates_only) {}
    bool read_layer_sizes(bytes::Cursor& in) override;
    bool read_layers(bytes::Cursor& in) override;
    void init_first_point(const uint8_t* item, uint32_t& context) override;
    void decompress(uint8_t* item, uint32_t& context) override;
    bool overrun() const override;
    bool layers_used_exactly() const override;

private:
    std::array<layered::InLayer, point14::kLayerCount> layers_;
    point14::Channels channels_;
    bool bad_ = false;
    bool coordinates_only_ = false;
};

}  // namespace tevo::laz
