#include "point14.hpp"

namespace tevo::laz {

namespace point14 {

namespace {

// Return number r and number of returns n mapped to 6 contexts for the X/Y
// predictors, indexed [n][r]; combinations that real files use wrongly (0 as a
// first return, swapped r and n) get contexts of their own.
constexpr uint8_t kReturnMap6[16][16] = {
    {0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5},
    {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
    {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3},
    {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5},
};

// Penetration level |n - r|, capped at 7: the context of the Z predictor.
inline uint32_t return_level(uint32_t n, uint32_t r) {
    const uint32_t d = n > r ? n - r : r - n;
    return d < 7 ? d : 7;
}

constexpr uint32_t kGpsMulti = 500;
constexpr int32_t kGpsMultiMinus = -10;
constexpr uint32_t kGpsMultiCodeFull = kGpsMulti - kGpsMultiMinus + 1;  // 511
constexpr uint32_t kGpsMultiTotal = kGpsMulti - kGpsMultiMinus + 5;     // 515

ArithmeticModel& lazy_model(std::unique_ptr<ArithmeticModel>& m, uint32_t symbols, bool compress) {
    if (!m) m = std::make_unique<ArithmeticModel>(symbols, compress);
    return *m;
}

void init_ic(IntegerCompressor& ic, bool compress) {
    if (compress) {
        ic.init_compressor();
    } else {
        ic.init_decompressor();
    }
}

// Wrapping integer arithmetic: the format's predictions overflow by design.
inline int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrap_mul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Rounds the single-precision ratio of two time differences the way the
// format's reference encoder does on x86: halves away from zero, and anything
// outside the 32-bit range becomes INT32_MIN.
inline int32_t quantize_multi(float f) {
    const double d = f >= 0 ? static_cast<double>(f) + 0.5 : static_cast<double>(f) - 0.5;
    if (!(d > -2147483649.0 && d < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(d);
}

// First (bit 1) and last (bit 0) return of a point: 3 for a single return.
inline int32_t return_position(uint32_t r, uint32_t n) {
    return (r == 1 ? 2 : 0) + (r >= n ? 1 : 0);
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
    p[15] = static_cast<uint8_t>(((flags >> 5) & 1) << 7 | ((flags >> 4) & 1) << 6 |
                                 (channel & 0x03) << 4 | (flags & 0x0F));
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
      m_gpstime_multi(kGpsMultiTotal, compress),
      m_gpstime_0diff(5, compress),
      ic_gpstime(32, 9) {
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
    init_ic(ic_dx, compress);
    init_ic(ic_dy, compress);
    for (int i = 0; i < 12; ++i) {
        last_x_diff_median5[i].init();
        last_y_diff_median5[i].init();
    }
    init_ic(ic_z, compress);
    for (auto& z : last_z) z = seed.z;
    for (int i = 0; i < 64; ++i) {
        if (m_classification[i]) m_classification[i]->init();
        if (m_flags[i]) m_flags[i]->init();
        if (m_user_data[i]) m_user_data[i]->init();
    }
    init_ic(ic_intensity, compress);
    for (auto& v : last_intensity) v = seed.intensity;
    init_ic(ic_scan_angle, compress);
    init_ic(ic_point_source, compress);
    m_gpstime_multi.init();
    m_gpstime_0diff.init();
    init_ic(ic_gpstime, compress);
    gps_last = 0;
    gps_next = 0;
    for (int i = 0; i < 4; ++i) {
        last_gpstime_diff[i] = 0;
        multi_extreme_counter[i] = 0;
        last_gpstime[i] = 0;
    }
    last_gpstime[0] = seed.gps_time;
    last_item = seed;
    last_item.gps_time_change = false;
    unused = false;
}

}  // namespace point14

// ---------------------------------------------------------------------------
// Compression

using namespace point14;

Context& Point14Compressor::context_for(uint32_t channel, const Fields& seed) {
    auto& c = contexts_[channel];
    if (!c) c = std::make_unique<Context>(true);
    c->init(seed, true);
    return *c;
}

void Point14Compressor::init_first_point(const uint8_t* item, uint32_t& context) {
    for (auto& e : enc_) e.reset();
    changed_.fill(false);
    for (auto& c : contexts_) {
        if (c) c->unused = true;
    }
    const Fields f = Fields::unpack(item);
    current_ = f.channel;
    context = current_;
    context_for(current_, f);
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

    ArithmeticEncoder& exy = enc_[kChannelReturnsXY];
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

    const uint32_t m = kReturnMap6[n][r];
    const uint32_t l = return_level(n, r);
    const int32_t cpr = return_position(r, n);
    const uint32_t single = n == 1 ? 1 : 0;
    const uint32_t xy_ctx = (m << 1) | uint32_t{gps_time_change};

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
    c.ic_z.compress(enc_[kZ], c.last_z[l], p.z, single + (k_bits < 18 ? (k_bits & ~1u) : 18));
    c.last_z[l] = p.z;

    if (p.classification != last.classification) changed_[kClassification] = true;
    const uint32_t ccc = ((last.classification & 0x1Fu) << 1) + (cpr == 3 ? 1 : 0);
    enc_[kClassification].encode_symbol(lazy_model(c.m_classification[ccc], 256, true), p.classification);

    if (p.flags != last.flags) changed_[kFlags] = true;
    enc_[kFlags].encode_symbol(lazy_model(c.m_flags[last.flags], 64, true), p.flags);

    if (p.intensity != last.intensity) changed_[kIntensity] = true;
    const uint32_t ictx = (static_cast<uint32_t>(cpr) << 1) | uint32_t{gps_time_change};
    c.ic_intensity.compress(enc_[kIntensity], c.last_intensity[ictx], p.intensity, static_cast<uint32_t>(cpr));
    c.last_intensity[ictx] = p.intensity;

    if (scan_angle_change) {
        changed_[kScanAngle] = true;
        c.ic_scan_angle.compress(enc_[kScanAngle], last.scan_angle, p.scan_angle, uint32_t{gps_time_change});
    }

    if (p.user_data != last.user_data) changed_[kUserData] = true;
    enc_[kUserData].encode_symbol(lazy_model(c.m_user_data[last.user_data / 4], 256, true), p.user_data);

    if (point_source_change) {
        changed_[kPointSource] = true;
        c.ic_point_source.compress(enc_[kPointSource], last.point_source_id, p.point_source_id);
    }

    if (gps_time_change) {
        changed_[kGpsTime] = true;
        write_gps_time(c, p.gps_time);
    }

    last = p;
    last.gps_time_change = gps_time_change;
}

void Point14Compressor::write_gps_time(Context& c, uint64_t gps_time) {
    ArithmeticEncoder& e = enc_[kGpsTime];
    // Differences that fit 32 bits are coded against one of four remembered
    // sequences; a value that fits none starts a new one.
    auto fits = [&](uint32_t seq, int32_t& d32) {
        const int64_t d64 = static_cast<int64_t>(gps_time - c.last_gpstime[seq]);
        d32 = static_cast<int32_t>(d64);
        return d64 == static_cast<int64_t>(d32);
    };
    for (;;) {
        const uint32_t lst = c.gps_last;
        int32_t d32 = 0;
        const bool small = fits(lst, d32);
        if (c.last_gpstime_diff[lst] == 0) {
            if (small) {
                e.encode_symbol(c.m_gpstime_0diff, 0);
                c.ic_gpstime.compress(e, 0, d32, 0);
                c.last_gpstime_diff[lst] = d32;
                c.multi_extreme_counter[lst] = 0;
            } else {
                bool switched = false;
                for (uint32_t i = 1; i < 4 && !switched; ++i) {
                    int32_t other = 0;
                    if (fits((lst + i) & 3, other)) {
                        e.encode_symbol(c.m_gpstime_0diff, i + 1);
                        c.gps_last = (lst + i) & 3;
                        switched = true;
                    }
                }
                if (switched) continue;
                e.encode_symbol(c.m_gpstime_0diff, 1);
                c.ic_gpstime.compress(e, static_cast<int32_t>(c.last_gpstime[lst] >> 32),
                                      static_cast<int32_t>(gps_time >> 32), 8);
                e.write_int(static_cast<uint32_t>(gps_time));
                c.gps_next = (c.gps_next + 1) & 3;
                c.gps_last = c.gps_next;
                c.last_gpstime_diff[c.gps_last] = 0;
                c.multi_extreme_counter[c.gps_last] = 0;
            }
            c.last_gpstime[c.gps_last] = gps_time;
            return;
        }

        if (small) {
            const int32_t last_diff = c.last_gpstime_diff[lst];
            const float multi_f = static_cast<float>(d32) / static_cast<float>(last_diff);
            const int32_t multi = quantize_multi(multi_f);
            auto extreme = [&] {
                if (++c.multi_extreme_counter[lst] > 3) {
                    c.last_gpstime_diff[lst] = d32;
                    c.multi_extreme_counter[lst] = 0;
                }
            };
            if (multi == 1) {
                e.encode_symbol(c.m_gpstime_multi, 1);
                c.ic_gpstime.compress(e, last_diff, d32, 1);
                c.multi_extreme_counter[lst] = 0;
            } else if (multi > 0) {
                if (multi < static_cast<int32_t>(kGpsMulti)) {
                    e.encode_symbol(c.m_gpstime_multi, static_cast<uint32_t>(multi));
                    c.ic_gpstime.compress(e, wrap_mul(multi, last_diff), d32, multi < 10 ? 2 : 3);
                } else {
                    e.encode_symbol(c.m_gpstime_multi, kGpsMulti);
                    c.ic_gpstime.compress(e, wrap_mul(static_cast<int32_t>(kGpsMulti), last_diff), d32, 4);
                    extreme();
                }
            } else if (multi < 0) {
                if (multi > kGpsMultiMinus) {
                    e.encode_symbol(c.m_gpstime_multi, static_cast<uint32_t>(static_cast<int32_t>(kGpsMulti) - multi));
                    c.ic_gpstime.compress(e, wrap_mul(multi, last_diff), d32, 5);
                } else {
                    e.encode_symbol(c.m_gpstime_multi, kGpsMulti - kGpsMultiMinus);
                    c.ic_gpstime.compress(e, wrap_mul(kGpsMultiMinus, last_diff), d32, 6);
                    extreme();
                }
            } else {
                e.encode_symbol(c.m_gpstime_multi, 0);
                c.ic_gpstime.compress(e, 0, d32, 7);
                extreme();
            }
        } else {
            bool switched = false;
            for (uint32_t i = 1; i < 4 && !switched; ++i) {
                int32_t other = 0;
                if (fits((lst + i) & 3, other)) {
                    e.encode_symbol(c.m_gpstime_multi, kGpsMultiCodeFull + i);
                    c.gps_last = (lst + i) & 3;
                    switched = true;
                }
            }
            if (switched) continue;
            e.encode_symbol(c.m_gpstime_multi, kGpsMultiCodeFull);
            c.ic_gpstime.compress(e, static_cast<int32_t>(c.last_gpstime[lst] >> 32),
                                  static_cast<int32_t>(gps_time >> 32), 8);
            e.write_int(static_cast<uint32_t>(gps_time));
            c.gps_next = (c.gps_next + 1) & 3;
            c.gps_last = c.gps_next;
            c.last_gpstime_diff[c.gps_last] = 0;
            c.multi_extreme_counter[c.gps_last] = 0;
        }
        c.last_gpstime[c.gps_last] = gps_time;
        return;
    }
}

void Point14Compressor::write_layer_sizes(std::vector<uint8_t>& out) {
    // Coordinates always form layers; the other layers only when a value
    // changed within the chunk, or a reader copies the first record's value.
    changed_[kChannelReturnsXY] = true;
    changed_[kZ] = true;
    for (uint32_t i = 0; i < kLayerCount; ++i) {
        if (changed_[i]) enc_[i].done();
        bytes::append<uint32_t>(out, changed_[i] ? static_cast<uint32_t>(enc_[i].bytes().size()) : 0u);
    }
}

void Point14Compressor::write_layers(std::vector<uint8_t>& out) {
    for (uint32_t i = 0; i < kLayerCount; ++i) {
        if (changed_[i]) bytes::append_bytes(out, enc_[i].bytes().data(), enc_[i].bytes().size());
    }
}

// ---------------------------------------------------------------------------
// Decompression

Context& Point14Decompressor::context_for(uint32_t channel, const Fields& seed) {
    auto& c = contexts_[channel];
    if (!c) c = std::make_unique<Context>(false);
    c->init(seed, false);
    return *c;
}

bool Point14Decompressor::read_layer_sizes(bytes::Cursor& in) {
    for (auto& s : sizes_) s = in.read<uint32_t>();
    return !in.failed();
}

bool Point14Decompressor::read_layers(bytes::Cursor& in) {
    for (uint32_t i = 0; i < kLayerCount; ++i) {
        const uint8_t* data = nullptr;
        if (!layered::take_layer(in, sizes_[i], data)) return false;
        changed_[i] = sizes_[i] != 0;
        // The coordinate layer is read for every record after the first; an
        // empty one reads as overrun once a record needs it.
        if (changed_[i] || i == kChannelReturnsXY) dec_[i].init(data, sizes_[i]);
    }
    return true;
}

void Point14Decompressor::init_first_point(const uint8_t* item, uint32_t& context) {
    bad_ = false;
    for (auto& c : contexts_) {
        if (c) c->unused = true;
    }
    const Fields f = Fields::unpack(item);
    current_ = f.channel;
    context = current_;
    context_for(current_, f);
}

bool Point14Decompressor::overrun() const {
    if (bad_ || dec_[kChannelReturnsXY].overrun()) return true;
    for (uint32_t i = 1; i < kLayerCount; ++i) {
        if (changed_[i] && dec_[i].overrun()) return true;
    }
    return false;
}

void Point14Decompressor::decompress(uint8_t* item, uint32_t& context) {
    Context* cur = contexts_[current_].get();
    const uint32_t lpr = last_point_context(cur->last_item);
    ArithmeticDecoder& dxy = dec_[kChannelReturnsXY];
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
        case 0:
            break;
        case 1:
            r = (last_r + 1) % 16;
            break;
        case 2:
            r = (last_r + 15) % 16;
            break;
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

    const uint32_t m = kReturnMap6[n][r];
    const uint32_t l = return_level(n, r);
    const int32_t cpr = return_position(r, n);
    const uint32_t single = n == 1 ? 1 : 0;
    const uint32_t xy_ctx = (m << 1) | uint32_t{gps_time_change};

    int32_t median = c.last_x_diff_median5[xy_ctx].get();
    int32_t diff = c.ic_dx.decompress(dxy, median, single);
    last.x = wrap_add(last.x, diff);
    c.last_x_diff_median5[xy_ctx].add(diff);

    median = c.last_y_diff_median5[xy_ctx].get();
    uint32_t k_bits = c.ic_dx.k();
    diff = c.ic_dy.decompress(dxy, median, single + (k_bits < 20 ? (k_bits & ~1u) : 20));
    last.y = wrap_add(last.y, diff);
    c.last_y_diff_median5[xy_ctx].add(diff);

    if (changed_[kZ]) {
        k_bits = (c.ic_dx.k() + c.ic_dy.k()) / 2;
        last.z = c.ic_z.decompress(dec_[kZ], c.last_z[l], single + (k_bits < 18 ? (k_bits & ~1u) : 18));
        c.last_z[l] = last.z;
    }

    if (changed_[kClassification]) {
        const uint32_t ccc = ((last.classification & 0x1Fu) << 1) + (cpr == 3 ? 1 : 0);
        last.classification = static_cast<uint8_t>(
            dec_[kClassification].decode_symbol(lazy_model(c.m_classification[ccc], 256, false)));
    }

    if (changed_[kFlags]) {
        last.flags = static_cast<uint8_t>(dec_[kFlags].decode_symbol(lazy_model(c.m_flags[last.flags], 64, false)));
    }

    if (changed_[kIntensity]) {
        const uint32_t ictx = (static_cast<uint32_t>(cpr) << 1) | uint32_t{gps_time_change};
        const auto v = static_cast<uint16_t>(
            c.ic_intensity.decompress(dec_[kIntensity], c.last_intensity[ictx], static_cast<uint32_t>(cpr)));
        c.last_intensity[ictx] = v;
        last.intensity = v;
    }

    if (changed_[kScanAngle] && scan_angle_change) {
        last.scan_angle = static_cast<int16_t>(
            c.ic_scan_angle.decompress(dec_[kScanAngle], last.scan_angle, uint32_t{gps_time_change}));
    }

    if (changed_[kUserData]) {
        last.user_data = static_cast<uint8_t>(
            dec_[kUserData].decode_symbol(lazy_model(c.m_user_data[last.user_data / 4], 256, false)));
    }

    if (changed_[kPointSource] && point_source_change) {
        last.point_source_id =
            static_cast<uint16_t>(c.ic_point_source.decompress(dec_[kPointSource], last.point_source_id));
    }

    if (changed_[kGpsTime] && gps_time_change) {
        read_gps_time(c);
        last.gps_time = c.last_gpstime[c.gps_last];
    }

    last.pack(item);
    last.gps_time_change = gps_time_change;
}

void Point14Decompressor::read_gps_time(Context& c) {
    ArithmeticDecoder& d = dec_[kGpsTime];
    auto start_sequence = [&] {
        const uint32_t lst = c.gps_last;
        c.gps_next = (c.gps_next + 1) & 3;
        const auto high = static_cast<uint32_t>(
            c.ic_gpstime.decompress(d, static_cast<int32_t>(c.last_gpstime[lst] >> 32), 8));
        c.last_gpstime[c.gps_next] = (uint64_t{high} << 32) | d.read_int();
        c.gps_last = c.gps_next;
        c.last_gpstime_diff[c.gps_last] = 0;
        c.multi_extreme_counter[c.gps_last] = 0;
    };
    // A valid stream switches sequence at most once per value; more hops can
    // only come from corrupt data.
    for (int hops = 0; hops < 4; ++hops) {
        const uint32_t lst = c.gps_last;
        if (c.last_gpstime_diff[lst] == 0) {
            const uint32_t multi = d.decode_symbol(c.m_gpstime_0diff);
            if (multi == 0) {
                const int32_t dv = c.ic_gpstime.decompress(d, 0, 0);
                c.last_gpstime_diff[lst] = dv;
                c.last_gpstime[lst] += static_cast<uint64_t>(static_cast<int64_t>(dv));
                c.multi_extreme_counter[lst] = 0;
            } else if (multi == 1) {
                start_sequence();
            } else {
                c.gps_last = (lst + multi - 1) & 3;
                continue;
            }
            return;
        }

        const uint32_t multi = d.decode_symbol(c.m_gpstime_multi);
        const int32_t last_diff = c.last_gpstime_diff[lst];
        auto extreme = [&](int32_t dv) {
            if (++c.multi_extreme_counter[lst] > 3) {
                c.last_gpstime_diff[lst] = dv;
                c.multi_extreme_counter[lst] = 0;
            }
        };
        if (multi == 1) {
            const int32_t dv = c.ic_gpstime.decompress(d, last_diff, 1);
            c.last_gpstime[lst] += static_cast<uint64_t>(static_cast<int64_t>(dv));
            c.multi_extreme_counter[lst] = 0;
        } else if (multi < kGpsMultiCodeFull) {
            int32_t dv;
            if (multi == 0) {
                dv = c.ic_gpstime.decompress(d, 0, 7);
                extreme(dv);
            } else if (multi < kGpsMulti) {
                const auto mi = static_cast<int32_t>(multi);
                dv = c.ic_gpstime.decompress(d, wrap_mul(mi, last_diff), mi < 10 ? 2 : 3);
            } else if (multi == kGpsMulti) {
                dv = c.ic_gpstime.decompress(d, wrap_mul(static_cast<int32_t>(kGpsMulti), last_diff), 4);
                extreme(dv);
            } else {
                const int32_t mi = static_cast<int32_t>(kGpsMulti) - static_cast<int32_t>(multi);
                if (mi > kGpsMultiMinus) {
                    dv = c.ic_gpstime.decompress(d, wrap_mul(mi, last_diff), 5);
                } else {
                    dv = c.ic_gpstime.decompress(d, wrap_mul(kGpsMultiMinus, last_diff), 6);
                    extreme(dv);
                }
            }
            c.last_gpstime[lst] += static_cast<uint64_t>(static_cast<int64_t>(dv));
        } else if (multi == kGpsMultiCodeFull) {
            start_sequence();
        } else {
            c.gps_last = (lst + multi - kGpsMultiCodeFull) & 3;
            continue;
        }
        return;
    }
    bad_ = true;
}

}  // namespace tevo::laz
