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

// First (bit 1) and last (bit 0) return of a point: 3 for a single return.
inline int32_t return_position(uint32_t r, uint32_t n) { return (r == 1 ? 2 : 0) + (r >= n ? 1 : 0); }

// The contexts that a point's return number r and number of returns n select:
// the Z predictor's, the return position, whether it is a single return, and
// the X/Y predictors' (with whether the GPS time changed).
struct ReturnContexts {
    uint32_t level;
    int32_t position;
    uint32_t single;
    uint32_t xy;
};

inline ReturnContexts return_contexts(uint32_t n, uint32_t r, bool gps_time_change) {
    return {return_level(n, r), return_position(r, n), n == 1 ? 1u : 0u,
            (uint32_t{kReturnMap6[n][r]} << 1) | uint32_t{gps_time_change}};
}

// The same for the previous point, in the bit order of the change-mask
// context, plus whether that point's GPS time changed.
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
    : m_scanner_channel(3, compress),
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

void Context::init(const Fields& seed, bool compress) {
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

// A channel's context, made on first use, with fresh statistics.
Context& fresh_context(std::unique_ptr<Context>& c, const Fields& seed, bool compress) {
    if (!c) c = std::make_unique<Context>(compress);
    c->init(seed, compress);
    return *c;
}

// The chunk's first record: every channel unused until seen, the record's
// own channel fresh from it. Returns that channel.
uint32_t start_chunk(std::array<std::unique_ptr<Context>, 4>& contexts, const uint8_t* item, bool compress) {
    for (auto& c : contexts) {
        if (c) c->unused = true;
    }
    const Fields f = Fields::unpack(item);
    fresh_context(contexts[f.channel], f, compress);
    return f.channel;
}

}  // namespace point14

// ---------------------------------------------------------------------------
// Compression

using namespace point14;

Context& Point14Compressor::context_for(uint32_t channel, const Fields& seed) {
    return fresh_context(contexts_[channel], seed, true);
}

void Point14Compressor::init_first_point(const uint8_t* item, uint32_t& context) {
    for (auto& l : layers_) l.reset();
    current_ = start_chunk(contexts_, item, true);
    context = current_;
}

void Point14Compressor::compress(const uint8_t* item, uint32_t& context) {
    const Fields p = Fields::unpack(item);
    Context* cur = contexts_[current_].get();
    const uint32_t lpr = last_point_context(cur->last_item);

    // Changes are judged against the last point of the point's own channel
    // when that channel was seen before in this chunk.
    const uint32_t channel = p.channel;
    const Context* ref = cur;
    if (channel != current_ && contexts_[channel] && !contexts_[channel]->unused) {
        ref = contexts_[channel].get();
    }
    const Fields& ref_last = ref->last_item;
    const bool point_source_change = p.point_source_id != ref_last.point_source_id;
    // Compared bit for bit so that every stored value (negative zero, NaN
    // payloads) comes back unchanged.
    const bool gps_time_change = p.gps_time != ref_last.gps_time;
    const bool scan_angle_change = p.scan_angle != ref_last.scan_angle;
    const uint32_t last_n = ref_last.number_of_returns;
    const uint32_t last_r = ref_last.return_number;
    const uint32_t n = p.number_of_returns;
    const uint32_t r = p.return_number;

    uint32_t changed_values = (uint32_t{channel != current_} << 6) | (uint32_t{point_source_change} << 5) |
                              (uint32_t{gps_time_change} << 4) | (uint32_t{scan_angle_change} << 3) |
                              (uint32_t{n != last_n} << 2);
    if (r != last_r) {
        if (r == ((last_r + 1) % 16)) {
            changed_values |= 1;
        } else if (r == ((last_r + 15) % 16)) {
            changed_values |= 2;
        } else {
            changed_values |= 3;
        }
    }

    ArithmeticEncoder& exy = layers_[kChannelReturnsXY].enc;
    exy.encode_symbol(cur->m_changed_values[lpr], changed_values);

    if (changed_values & (1u << 6)) {
        const int32_t diff = static_cast<int32_t>(channel) - static_cast<int32_t>(current_);
        exy.encode_symbol(cur->m_scanner_channel, static_cast<uint32_t>(diff > 0 ? diff - 1 : diff + 3));
        if (!contexts_[channel] || contexts_[channel]->unused) context_for(channel, cur->last_item);
        current_ = channel;
        context = current_;
    }
    Context& c = *contexts_[current_];
    Fields& last = c.last_item;

    if (changed_values & (1u << 2)) {
        exy.encode_symbol(lazy_model(c.m_number_of_returns[last_n], 16, true), n);
    }
    if ((changed_values & 3) == 3) {
        if (gps_time_change) {
            exy.encode_symbol(lazy_model(c.m_return_number[last_r], 16, true), r);
        } else {
            const int32_t diff = static_cast<int32_t>(r) - static_cast<int32_t>(last_r);
            exy.encode_symbol(c.m_return_number_gps_same, static_cast<uint32_t>(diff > 1 ? diff - 2 : diff + 14));
        }
    }

    const auto [l, cpr, single, xy_ctx] = return_contexts(n, r, gps_time_change);

    int32_t median = c.last_x_diff_median5[xy_ctx].get();
    int32_t diff = wrap_sub(p.x, last.x);
    c.ic_dx.compress(exy, median, diff, single);
    c.last_x_diff_median5[xy_ctx].add(diff);

    uint32_t k_bits = c.ic_dx.k();
    median = c.last_y_diff_median5[xy_ctx].get();
    diff = wrap_sub(p.y, last.y);
    c.ic_dy.compress(exy, median, diff, single + (k_bits < 20 ? (k_bits & ~1u) : 20));
    c.last_y_diff_median5[xy_ctx].add(diff);

    k_bits = (c.ic_dx.k() + c.ic_dy.k()) / 2;
    c.ic_z.compress(layers_[kZ].enc, c.last_z[l], p.z, single + (k_bits < 18 ? (k_bits & ~1u) : 18));
    c.last_z[l] = p.z;

    layers_[kClassification].changed |= p.classification != last.classification;
    const uint32_t ccc = ((last.classification & 0x1Fu) << 1) + (cpr == 3 ? 1 : 0);
    layers_[kClassification].enc.encode_symbol(lazy_model(c.m_classification[ccc], 256, true), p.classification);

    layers_[kFlags].changed |= p.flags != last.flags;
    layers_[kFlags].enc.encode_symbol(lazy_model(c.m_flags[last.flags], 64, true), p.flags);

    layers_[kIntensity].changed |= p.intensity != last.intensity;
    const uint32_t ictx = (static_cast<uint32_t>(cpr) << 1) | uint32_t{gps_time_change};
    c.ic_intensity.compress(layers_[kIntensity].enc, c.last_intensity[ictx], p.intensity, static_cast<uint32_t>(cpr));
    c.last_intensity[ictx] = p.intensity;

    if (scan_angle_change) {
        layers_[kScanAngle].changed = true;
        c.ic_scan_angle.compress(layers_[kScanAngle].enc, last.scan_angle, p.scan_angle, uint32_t{gps_time_change});
    }

    layers_[kUserData].changed |= p.user_data != last.user_data;
    layers_[kUserData].enc.encode_symbol(lazy_model(c.m_user_data[last.user_data / 4], 256, true), p.user_data);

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
    for (auto& l : layers_) l.write_size(out);
}

void Point14Compressor::write_layers(std::vector<uint8_t>& out) {
    for (const auto& l : layers_) l.write(out);
}

// ---------------------------------------------------------------------------
// Decompression

Context& Point14Decompressor::context_for(uint32_t channel, const Fields& seed) {
    return fresh_context(contexts_[channel], seed, false);
}

bool Point14Decompressor::read_layer_sizes(bytes::Cursor& in) {
    for (auto& l : layers_) {
        if (!l.read_size(in)) return false;
    }
    return true;
}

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
    current_ = start_chunk(contexts_, item, false);
    context = current_;
}

bool Point14Decompressor::layers_used_exactly() const {
    for (const auto& l : layers_) {
        if (!l.used_exactly()) return false;
    }
    return true;
}

bool Point14Decompressor::overrun() const {
    if (bad_ || layers_[kChannelReturnsXY].dec.overrun()) return true;
    for (uint32_t i = 1; i < kLayerCount; ++i) {
        if (layers_[i].overrun()) return true;
    }
    return false;
}

void Point14Decompressor::decompress(uint8_t* item, uint32_t& context) {
    Context* cur = contexts_[current_].get();
    const uint32_t lpr = last_point_context(cur->last_item);
    ArithmeticDecoder& dxy = layers_[kChannelReturnsXY].dec;
    const uint32_t changed_values = dxy.decode_symbol(cur->m_changed_values[lpr]);

    if (changed_values & (1u << 6)) {
        const uint32_t diff = dxy.decode_symbol(cur->m_scanner_channel);
        const uint32_t channel = (current_ + diff + 1) % 4;
        if (!contexts_[channel] || contexts_[channel]->unused) context_for(channel, cur->last_item);
        current_ = channel;
        context = current_;
        contexts_[channel]->last_item.channel = static_cast<uint8_t>(channel);
    }
    Context& c = *contexts_[current_];
    Fields& last = c.last_item;

    const bool point_source_change = changed_values & (1u << 5);
    const bool gps_time_change = changed_values & (1u << 4);
    const bool scan_angle_change = changed_values & (1u << 3);

    const uint32_t last_n = last.number_of_returns;
    const uint32_t last_r = last.return_number;
    uint32_t n = last_n;
    if (changed_values & (1u << 2)) {
        n = dxy.decode_symbol(lazy_model(c.m_number_of_returns[last_n], 16, false));
        last.number_of_returns = static_cast<uint8_t>(n);
    }
    uint32_t r = last_r;
    switch (changed_values & 3) {
        case 0: break;
        case 1: r = (last_r + 1) % 16; break;
        case 2: r = (last_r + 15) % 16; break;
        default:
            if (gps_time_change) {
                r = dxy.decode_symbol(lazy_model(c.m_return_number[last_r], 16, false));
            } else {
                const uint32_t sym = dxy.decode_symbol(c.m_return_number_gps_same);
                r = (last_r + sym + 2) % 16;
            }
            break;
    }
    last.return_number = static_cast<uint8_t>(r);

    const auto [l, cpr, single, xy_ctx] = return_contexts(n, r, gps_time_change);

    int32_t median = c.last_x_diff_median5[xy_ctx].get();
    int32_t diff = c.ic_dx.decompress(dxy, median, single);
    last.x = wrap_add(last.x, diff);
    c.last_x_diff_median5[xy_ctx].add(diff);

    median = c.last_y_diff_median5[xy_ctx].get();
    uint32_t k_bits = c.ic_dx.k();
    diff = c.ic_dy.decompress(dxy, median, single + (k_bits < 20 ? (k_bits & ~1u) : 20));
    last.y = wrap_add(last.y, diff);
    c.last_y_diff_median5[xy_ctx].add(diff);

    if (layers_[kZ].size) {
        k_bits = (c.ic_dx.k() + c.ic_dy.k()) / 2;
        last.z = c.ic_z.decompress(layers_[kZ].dec, c.last_z[l], single + (k_bits < 18 ? (k_bits & ~1u) : 18));
        c.last_z[l] = last.z;
    }

    if (layers_[kClassification].size) {
        const uint32_t ccc = ((last.classification & 0x1Fu) << 1) + (cpr == 3 ? 1 : 0);
        last.classification = static_cast<uint8_t>(
            layers_[kClassification].dec.decode_symbol(lazy_model(c.m_classification[ccc], 256, false)));
    }

    if (layers_[kFlags].size) {
        last.flags =
            static_cast<uint8_t>(layers_[kFlags].dec.decode_symbol(lazy_model(c.m_flags[last.flags], 64, false)));
    }

    if (layers_[kIntensity].size) {
        const uint32_t ictx = (static_cast<uint32_t>(cpr) << 1) | uint32_t{gps_time_change};
        const auto v = static_cast<uint16_t>(
            c.ic_intensity.decompress(layers_[kIntensity].dec, c.last_intensity[ictx], static_cast<uint32_t>(cpr)));
        c.last_intensity[ictx] = v;
        last.intensity = v;
    }

    if (layers_[kScanAngle].size && scan_angle_change) {
        last.scan_angle = static_cast<int16_t>(
            c.ic_scan_angle.decompress(layers_[kScanAngle].dec, last.scan_angle, uint32_t{gps_time_change}));
    }

    if (layers_[kUserData].size) {
        last.user_data = static_cast<uint8_t>(
            layers_[kUserData].dec.decode_symbol(lazy_model(c.m_user_data[last.user_data / 4], 256, false)));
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
