#include "point14.hpp"

#include <algorithm>
#include <cstdlib>

namespace tevo::laz {

namespace point14 {

namespace {

// Return number r and number of returns n mapped to 6 contexts for the X/Y
// predictors, indexed [n][r]; combinations that real files use wrongly (0 as a
// first return, swapped r and n) get contexts of their own.
constexpr uint8_t kReturnMap6[16][16] = {
    {0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5}, {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
    {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3}, {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5},
};

// Penetration level |n - r|, capped at 7: the context of the Z predictor.
inline uint32_t return_level(uint32_t n, uint32_t r) {
    return std::min<uint32_t>(static_cast<uint32_t>(std::abs(static_cast<int32_t>(n) - static_cast<int32_t>(r))), 7);
}

// Models are made on first use; the test stays inline, the making does not.
[[gnu::noinline]] ArithmeticModel& make_model(std::unique_ptr<ArithmeticModel>& m, uint32_t symbols, bool compress) {
    m = std::make_unique<ArithmeticModel>(symbols, compress);
    return *m;
}

inline ArithmeticModel& lazy_model(std::unique_ptr<ArithmeticModel>& m, uint32_t symbols, bool compress) {
    if (!m) [[unlikely]]
        return make_model(m, symbols, compress);
    return *m;
}

// The change mask that opens every record after the first: which fields
// differ from the last point of the record's channel. Bits 0-1 hold the step
// of the return number.
constexpr uint32_t kReturnStepBits = 3;
constexpr uint32_t kNumberOfReturnsChanged = 1u << 2;
constexpr uint32_t kScanAngleChanged = 1u << 3;
constexpr uint32_t kGpsTimeChanged = 1u << 4;
constexpr uint32_t kPointSourceChanged = 1u << 5;
constexpr uint32_t kChannelChanged = 1u << 6;

// A switch of channel, coded as the distance forward from the current one,
// less one.
inline uint32_t channel_code(uint32_t channel, uint32_t current) { return (channel - current - 1) & 3; }
inline uint32_t channel_of_code(uint32_t code, uint32_t current) { return (current + code + 1) & 3; }

// How the return number moved from the last point's, in four bits: kept, one
// up, one down, or coded.
enum ReturnStep : uint32_t { kReturnKept, kReturnUp, kReturnDown, kReturnCoded };

inline uint32_t stepped_return(uint32_t step, uint32_t last_r) {
    return step == kReturnUp ? (last_r + 1) & 15 : step == kReturnDown ? (last_r + 15) & 15 : last_r;
}

inline uint32_t return_step(uint32_t r, uint32_t last_r) {
    if (r == last_r) return kReturnKept;
    if (r == stepped_return(kReturnUp, last_r)) return kReturnUp;
    if (r == stepped_return(kReturnDown, last_r)) return kReturnDown;
    return kReturnCoded;
}

// A coded return number: whole, in the context of the last one, when the GPS
// time changed; otherwise as the jump beyond one up or down.
inline uint32_t return_jump(uint32_t r, uint32_t last_r) { return (r + 14 - last_r) & 15; }
inline uint32_t jumped_return(uint32_t jump, uint32_t last_r) { return (last_r + jump + 2) & 15; }

// First (bit 1) and last (bit 0) return of a point: 3 for a single return.
inline uint32_t return_position(uint32_t r, uint32_t n) { return (r == 1 ? 2 : 0) + (r >= n ? 1 : 0); }

// The contexts that a point's return number r and number of returns n select
// (with whether its GPS time changed).
struct RecordContexts {
    uint32_t level;     // the Z predictor
    uint32_t position;  // the intensity coder and the classification model
    uint32_t single;    // 1 for a single return: the coordinate coders
    uint32_t xy;        // the X/Y medians
    bool gps_time_change;
};

inline RecordContexts record_contexts(uint32_t n, uint32_t r, bool gps_time_change) {
    const uint32_t position = return_position(r, n);
    return {return_level(n, r), position, n == 1 ? 1u : 0u,
            (uint32_t{kReturnMap6[n][r]} << 1) | uint32_t{gps_time_change}, gps_time_change};
}

// Which of the last intensities predicts a point's.
inline uint32_t intensity_context(const RecordContexts& rc) {
    return (rc.position << 1) | uint32_t{rc.gps_time_change};
}

// The contexts of the Y and Z coders follow the bits X (and Y) needed.
inline uint32_t y_context(const Context& c, uint32_t single) {
    const uint32_t k = c.ic_dx.k();
    return single + (k < 20 ? (k & ~1u) : 20);
}

inline uint32_t z_context(const Context& c, uint32_t single) {
    const uint32_t k = (c.ic_dx.k() + c.ic_dy.k()) / 2;
    return single + (k < 18 ? (k & ~1u) : 18);
}

// The models of a channel's fields, each picked by what the last point held
// (models are made on first use).
inline ArithmeticModel& number_of_returns_model(Context& c, uint32_t last_n) {
    return lazy_model(c.m_number_of_returns[last_n], 16, c.compress);
}
inline ArithmeticModel& return_number_model(Context& c, uint32_t last_r) {
    return lazy_model(c.m_return_number[last_r], 16, c.compress);
}
inline ArithmeticModel& classification_model(Context& c, const Fields& last, const RecordContexts& rc) {
    const uint32_t ccc = ((last.classification & 0x1Fu) << 1) + (rc.position == 3 ? 1 : 0);
    return lazy_model(c.m_classification[ccc], 256, c.compress);
}
inline ArithmeticModel& flags_model(Context& c, const Fields& last) {
    return lazy_model(c.m_flags[last.flags], 64, c.compress);
}
inline ArithmeticModel& user_data_model(Context& c, const Fields& last) {
    return lazy_model(c.m_user_data[last.user_data / 4], 256, c.compress);
}

// The last point's returns and GPS time change: the change mask's context.
inline uint32_t last_point_context(const Fields& last) {
    uint32_t lpr = last.return_number == 1 ? 1 : 0;
    lpr += last.return_number >= last.number_of_returns ? 2 : 0;
    lpr += last.gps_time_change ? 4 : 0;
    return lpr;
}

}  // namespace

Fields Fields::unpack(const uint8_t* p) {
    Fields f;
    f.x = bytes::load<int32_t>(p);
    f.y = bytes::load<int32_t>(p + 4);
    f.z = bytes::load<int32_t>(p + 8);
    f.intensity = bytes::load<uint16_t>(p + 12);
    f.return_number = p[14] & 0x0F;
    f.number_of_returns = p[14] >> 4;
    const uint8_t b = p[15];
    f.channel = (b >> 4) & 0x03;
    f.flags = static_cast<uint8_t>(((b >> 7) << 5) | (((b >> 6) & 1) << 4) | (b & 0x0F));
    f.classification = p[16];
    f.user_data = p[17];
    f.scan_angle = bytes::load<int16_t>(p + 18);
    f.point_source_id = bytes::load<uint16_t>(p + 20);
    f.gps_time = bytes::load<uint64_t>(p + 22);
    return f;
}

void Fields::pack(uint8_t* p) const {
    bytes::store<int32_t>(p, x);
    bytes::store<int32_t>(p + 4, y);
    bytes::store<int32_t>(p + 8, z);
    bytes::store<uint16_t>(p + 12, intensity);
    p[14] = static_cast<uint8_t>((number_of_returns << 4) | (return_number & 0x0F));
    p[15] = static_cast<uint8_t>(((flags >> 5) & 1) << 7 | ((flags >> 4) & 1) << 6 | (channel & 0x03) << 4 |
                                 (flags & 0x0F));
    p[16] = classification;
    p[17] = user_data;
    bytes::store<int16_t>(p + 18, scan_angle);
    bytes::store<uint16_t>(p + 20, point_source_id);
    bytes::store<uint64_t>(p + 22, gps_time);
}

Context::Context(bool compress)
    : compress(compress),
      m_scanner_channel(3, compress),
      m_return_number_gps_same(13, compress),
      ic_dx(32, 2),
      ic_dy(32, 22),
      ic_z(32, 20),
      ic_intensity(16, 4),
      ic_scan_angle(16, 2),
      ic_point_source(16),
      gps_time(compress) {
    m_changed_values.reserve(8);
    for (int i = 0; i < 8; ++i) m_changed_values.emplace_back(128, compress);
}

void Context::init(const Fields& seed) {
    for (auto& m : m_changed_values) m.init();
    m_scanner_channel.init();
    for (int i = 0; i < 16; ++i) {
        if (m_number_of_returns[i]) m_number_of_returns[i]->init();
        if (m_return_number[i]) m_return_number[i]->init();
    }
    m_return_number_gps_same.init();
    ic_dx.init(compress);
    ic_dy.init(compress);
    for (int i = 0; i < 12; ++i) {
        last_x_diff_median5[i].init();
        last_y_diff_median5[i].init();
    }
    ic_z.init(compress);
    for (auto& z : last_z) z = seed.z;
    for (int i = 0; i < 64; ++i) {
        if (m_classification[i]) m_classification[i]->init();
        if (m_flags[i]) m_flags[i]->init();
        if (m_user_data[i]) m_user_data[i]->init();
    }
    ic_intensity.init(compress);
    for (auto& v : last_intensity) v = seed.intensity;
    ic_scan_angle.init(compress);
    ic_point_source.init(compress);
    gps_time.init(seed.gps_time);
    last_item = seed;
    last_item.gps_time_change = false;
    unused = false;
}

Context& Channels::fresh(uint32_t channel, const Fields& seed) {
    auto& c = contexts_[channel];
    if (!c) c = std::make_unique<Context>(compress_);
    c->init(seed);
    return *c;
}

uint32_t Channels::start(const uint8_t* item) {
    for (auto& c : contexts_) {
        if (c) c->unused = true;
    }
    const Fields f = Fields::unpack(item);
    fresh(f.channel, f);
    current_ = f.channel;
    return current_;
}

Context& Channels::switch_to(uint32_t channel) {
    auto& next = contexts_[channel];
    if (!next || next->unused) fresh(channel, contexts_[current_]->last_item);
    current_ = channel;
    next->last_item.channel = static_cast<uint8_t>(channel);
    return *next;
}

}  // namespace point14

// ---------------------------------------------------------------------------
// Compression

using namespace point14;

void Point14Compressor::init_first_point(const uint8_t* item, uint32_t& context) {
    for (auto& l : layers_) l.reset();
    context = channels_.start(item);
}

void Point14Compressor::compress(const uint8_t* item, uint32_t& context) {
    const Fields p = Fields::unpack(item);
    const uint32_t from = channels_.current();
    Context& prev = channels_.context();
    const uint32_t lpr = last_point_context(prev.last_item);
    // Changes are judged against the point the reader will predict from: the
    // last of the point's own channel, or of the one it follows when new.
    Context& c = p.channel == from ? prev : channels_.switch_to(p.channel);
    Fields& last = c.last_item;

    // Compared bit for bit so that every stored value (negative zero, NaN
    // payloads) comes back unchanged.
    const bool gps_time_change = p.gps_time != last.gps_time;
    const bool scan_angle_change = p.scan_angle != last.scan_angle;
    const bool point_source_change = p.point_source_id != last.point_source_id;
    const uint32_t last_n = last.number_of_returns;
    const uint32_t last_r = last.return_number;
    const uint32_t n = p.number_of_returns;
    const uint32_t r = p.return_number;
    const uint32_t step = return_step(r, last_r);
    const uint32_t changed_values =
        (uint32_t{p.channel != from} * kChannelChanged) | (uint32_t{point_source_change} * kPointSourceChanged) |
        (uint32_t{gps_time_change} * kGpsTimeChanged) | (uint32_t{scan_angle_change} * kScanAngleChanged) |
        (uint32_t{n != last_n} * kNumberOfReturnsChanged) | step;

    ArithmeticEncoder& exy = layers_[kChannelReturnsXY].enc;
    exy.encode_symbol(prev.m_changed_values[lpr], changed_values);
    if (changed_values & kChannelChanged) {
        exy.encode_symbol(prev.m_scanner_channel, channel_code(p.channel, from));
        context = p.channel;
    }
    if (changed_values & kNumberOfReturnsChanged) exy.encode_symbol(number_of_returns_model(c, last_n), n);
    if (step == kReturnCoded) {
        if (gps_time_change) {
            exy.encode_symbol(return_number_model(c, last_r), r);
        } else {
            exy.encode_symbol(c.m_return_number_gps_same, return_jump(r, last_r));
        }
    }

    const RecordContexts rc = record_contexts(n, r, gps_time_change);

    int32_t diff = wrap_sub(p.x, last.x);
    c.ic_dx.compress(exy, c.last_x_diff_median5[rc.xy].get(), diff, rc.single);
    c.last_x_diff_median5[rc.xy].add(diff);

    diff = wrap_sub(p.y, last.y);
    c.ic_dy.compress(exy, c.last_y_diff_median5[rc.xy].get(), diff, y_context(c, rc.single));
    c.last_y_diff_median5[rc.xy].add(diff);

    c.ic_z.compress(layers_[kZ].enc, c.last_z[rc.level], p.z, z_context(c, rc.single));
    c.last_z[rc.level] = p.z;

    layers_[kClassification].changed |= p.classification != last.classification;
    layers_[kClassification].enc.encode_symbol(classification_model(c, last, rc), p.classification);

    layers_[kFlags].changed |= p.flags != last.flags;
    layers_[kFlags].enc.encode_symbol(flags_model(c, last), p.flags);

    layers_[kIntensity].changed |= p.intensity != last.intensity;
    const uint32_t ictx = intensity_context(rc);
    c.ic_intensity.compress(layers_[kIntensity].enc, c.last_intensity[ictx], p.intensity, rc.position);
    c.last_intensity[ictx] = p.intensity;

    if (scan_angle_change) {
        layers_[kScanAngle].changed = true;
        c.ic_scan_angle.compress(layers_[kScanAngle].enc, last.scan_angle, p.scan_angle, uint32_t{gps_time_change});
    }

    layers_[kUserData].changed |= p.user_data != last.user_data;
    layers_[kUserData].enc.encode_symbol(user_data_model(c, last), p.user_data);

    if (point_source_change) {
        layers_[kPointSource].changed = true;
        c.ic_point_source.compress(layers_[kPointSource].enc, last.point_source_id, p.point_source_id);
    }

    if (gps_time_change) {
        layers_[kGpsTime].changed = true;
        c.gps_time.encode(layers_[kGpsTime].enc, p.gps_time);
    }

    last = p;
    last.gps_time_change = gps_time_change;
}

void Point14Compressor::write_layer_sizes(std::vector<uint8_t>& out) {
    // Coordinates always form layers; the other layers only when a value
    // changed within the chunk, or a reader copies the first record's value.
    layers_[kChannelReturnsXY].changed = true;
    layers_[kZ].changed = true;
    layered::write_sizes(layers_, out);
}

void Point14Compressor::write_layers(std::vector<uint8_t>& out) { layered::write_all(layers_, out); }

// ---------------------------------------------------------------------------
// Decompression

bool Point14Decompressor::read_layer_sizes(bytes::Cursor& in) { return layered::read_sizes(layers_, in); }

bool Point14Decompressor::read_layers(bytes::Cursor& in) {
    for (uint32_t i = 0; i < kLayerCount; ++i) {
        if (coordinates_only_ && i > kZ) {
            // Skipped like a layer whose values never change: the records
            // repeat the first one's, and no decoder starts.
            const uint8_t* data = nullptr;
            if (!layered::take_layer(in, layers_[i].size, data)) return false;
            layers_[i].size = 0;
            continue;
        }
        // The coordinate layer is read for every record after the first; an
        // empty one reads as overrun once a record needs it.
        if (!layers_[i].take(in, i == kChannelReturnsXY)) return false;
    }
    return true;
}

void Point14Decompressor::init_first_point(const uint8_t* item, uint32_t& context) {
    bad_ = false;
    context = channels_.start(item);
}

bool Point14Decompressor::layers_used_exactly() const { return layered::all_used_exactly(layers_); }

bool Point14Decompressor::overrun() const {
    // The coordinate layer's decoder runs even when the layer is empty.
    if (bad_ || layers_[kChannelReturnsXY].dec.overrun()) return true;
    for (uint32_t i = 1; i < kLayerCount; ++i) {
        if (layers_[i].overrun()) return true;
    }
    return false;
}

void Point14Decompressor::decompress(uint8_t* item, uint32_t& context) {
    Context& prev = channels_.context();
    const uint32_t lpr = last_point_context(prev.last_item);
    ArithmeticDecoder& dxy = layers_[kChannelReturnsXY].dec;
    const uint32_t changed_values = dxy.decode_symbol(prev.m_changed_values[lpr]);
    Context* cp = &prev;
    if (changed_values & kChannelChanged) {
        const uint32_t channel = channel_of_code(dxy.decode_symbol(prev.m_scanner_channel), channels_.current());
        cp = &channels_.switch_to(channel);
        context = channel;
    }
    Context& c = *cp;
    Fields& last = c.last_item;

    const bool point_source_change = changed_values & kPointSourceChanged;
    const bool gps_time_change = changed_values & kGpsTimeChanged;
    const bool scan_angle_change = changed_values & kScanAngleChanged;

    const uint32_t last_n = last.number_of_returns;
    const uint32_t last_r = last.return_number;
    uint32_t n = last_n;
    if (changed_values & kNumberOfReturnsChanged) {
        n = dxy.decode_symbol(number_of_returns_model(c, last_n));
        last.number_of_returns = static_cast<uint8_t>(n);
    }
    const uint32_t step = changed_values & kReturnStepBits;
    uint32_t r = last_r;
    if (step == kReturnCoded) {
        r = gps_time_change ? dxy.decode_symbol(return_number_model(c, last_r))
                            : jumped_return(dxy.decode_symbol(c.m_return_number_gps_same), last_r);
        last.return_number = static_cast<uint8_t>(r);
    } else if (step != kReturnKept) {
        r = stepped_return(step, last_r);
        last.return_number = static_cast<uint8_t>(r);
    }

    const RecordContexts rc = record_contexts(n, r, gps_time_change);

    int32_t diff = c.ic_dx.decompress(dxy, c.last_x_diff_median5[rc.xy].get(), rc.single);
    last.x = wrap_add(last.x, diff);
    c.last_x_diff_median5[rc.xy].add(diff);

    diff = c.ic_dy.decompress(dxy, c.last_y_diff_median5[rc.xy].get(), y_context(c, rc.single));
    last.y = wrap_add(last.y, diff);
    c.last_y_diff_median5[rc.xy].add(diff);

    if (layers_[kZ].size) {
        last.z = c.ic_z.decompress(layers_[kZ].dec, c.last_z[rc.level], z_context(c, rc.single));
        c.last_z[rc.level] = last.z;
    }

    if (layers_[kClassification].size) {
        last.classification =
            static_cast<uint8_t>(layers_[kClassification].dec.decode_symbol(classification_model(c, last, rc)));
    }

    if (layers_[kFlags].size) {
        last.flags = static_cast<uint8_t>(layers_[kFlags].dec.decode_symbol(flags_model(c, last)));
    }

    if (layers_[kIntensity].size) {
        const uint32_t ictx = intensity_context(rc);
        last.intensity = static_cast<uint16_t>(
            c.ic_intensity.decompress(layers_[kIntensity].dec, c.last_intensity[ictx], rc.position));
        c.last_intensity[ictx] = last.intensity;
    }

    if (layers_[kScanAngle].size && scan_angle_change) {
        last.scan_angle = static_cast<int16_t>(
            c.ic_scan_angle.decompress(layers_[kScanAngle].dec, last.scan_angle, uint32_t{gps_time_change}));
    }

    if (layers_[kUserData].size) {
        last.user_data = static_cast<uint8_t>(layers_[kUserData].dec.decode_symbol(user_data_model(c, last)));
    }

    if (layers_[kPointSource].size && point_source_change) {
        last.point_source_id =
            static_cast<uint16_t>(c.ic_point_source.decompress(layers_[kPointSource].dec, last.point_source_id));
    }

    if (layers_[kGpsTime].size && gps_time_change) {
        // More switches of sequence than a valid stream makes mark the chunk corrupt.
        if (!c.gps_time.decode(layers_[kGpsTime].dec)) bad_ = true;
        last.gps_time = c.gps_time.value();
    }

    last.pack(item);
    last.gps_time_change = gps_time_change;
}

}  // namespace tevo::laz
