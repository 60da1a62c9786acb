// Point <-> stored record. Layouts of LAS 1.4 R15, section 2.6: the legacy
// formats 0-5 share a 20-byte core, the extended formats 6-10 a 30-byte core
// that includes the GPS time; colour, NIR and wave packet follow in that order.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tevo/common/bytes.hpp"
#include "tevo/las/header.hpp"

namespace tevo::las {

namespace {

// Extended records store the angle as an int16 in these units, so 12.3 degrees is stored as 2050
// and read back as 2050 * 0.006.
constexpr double kExtendedScanAngleUnit = 0.006;  // degrees per stored unit

// Rounds to the nearest integer and saturates to T's range instead of wrapping; NaN becomes 0. For
// int8_t, 200.4 gives 127 and -3.5 gives -4.
template <class T>
T clamp_round(double v) {
    if (std::isnan(v)) return T{0};
    const double r = std::round(v);
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    return static_cast<T>(std::clamp(r, lo, hi));
}

// Transform::inverse for the common case, without the library call of
// std::round: false sends the value to Transform::inverse (NaN, out of range).
inline bool quick_stored(const Transform& t, double value, int32_t& out) {
    const double q = (value - t.offset) / t.scale;
    // The negated test also sends NaN, which fails both comparisons, to the slow path. The bounds
    // leave a little room past int32, and the exact check comes after rounding.
    if (!(q > -2147483650.0 && q < 2147483650.0)) return false;
    int64_t i = static_cast<int64_t>(q);             // truncates toward zero
    const double frac = q - static_cast<double>(i);  // exact in this range
    // Rounds half away from zero like std::round: q = 2.5 gives i = 2 and frac 0.5, so the result
    // is 3; q = -2.5 gives -3.
    if (frac >= 0.5) ++i;
    else if (frac <= -0.5) --i;
    // A q such as 2147483647.6 passes the first test but rounds to 2147483648, which is outside
    // int32.
    if (i < INT32_MIN || i > INT32_MAX) return false;
    out = static_cast<int32_t>(i);
    return true;
}

// Writes the 29-byte wave packet block: a one-byte descriptor index, a 64-bit data offset, a
// 32-bit packet size and four floats at offsets 13 to 25.
void put_waveform(uint8_t* out, const Waveform& w) {
    out[0] = w.wave_packet_descriptor_index;
    bytes::store<uint64_t>(out + 1, w.byte_offset_to_waveform_data);
    bytes::store<uint32_t>(out + 9, w.waveform_packet_size_in_bytes);
    bytes::store<float>(out + 13, w.return_point_waveform_location);
    bytes::store<float>(out + 17, w.x_t);
    bytes::store<float>(out + 21, w.y_t);
    bytes::store<float>(out + 25, w.z_t);
}

// Reads the same 29-byte layout that put_waveform writes.
Waveform get_waveform(const uint8_t* in) {
    Waveform w;
    w.wave_packet_descriptor_index = in[0];
    w.byte_offset_to_waveform_data = bytes::load<uint64_t>(in + 1);
    w.waveform_packet_size_in_bytes = bytes::load<uint32_t>(in + 9);
    w.return_point_waveform_location = bytes::load<float>(in + 13);
    w.x_t = bytes::load<float>(in + 17);
    w.y_t = bytes::load<float>(in + 21);
    w.z_t = bytes::load<float>(in + 25);
    return w;
}

// An absent colour still takes its 6 bytes, stored as a default Color, so the fields after it keep
// their offsets.
void put_color(uint8_t* out, const std::optional<Color>& c) {
    const Color v = c.value_or(Color{});
    bytes::store<uint16_t>(out, v.red);
    bytes::store<uint16_t>(out + 2, v.green);
    bytes::store<uint16_t>(out + 4, v.blue);
}

Color get_color(const uint8_t* in) {
    return Color{bytes::load<uint16_t>(in), bytes::load<uint16_t>(in + 2), bytes::load<uint16_t>(in + 4)};
}

}  // namespace

// Fills one record of f's length at out, which the caller must provide. All three coordinates are
// converted before any byte is stored, so a failed conversion returns with out untouched.
Status encode_point(const Point& p, const Format& f, const Transforms& t, uint8_t* out) {
    const Transform* tr[3] = {&t.x, &t.y, &t.z};
    const double v[3] = {p.x, p.y, p.z};
    int32_t xyz[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        // Transform::inverse is called only for values that quick_stored refuses, and any error it
        // gives is passed on.
        if (quick_stored(*tr[k], v[k], xyz[k])) continue;
        auto r = tr[k]->inverse(v[k]);
        if (!r) return unexpected(std::move(r).error());
        xyz[k] = *r;
    }
    bytes::store<int32_t>(out, xyz[0]);
    bytes::store<int32_t>(out + 4, xyz[1]);
    bytes::store<int32_t>(out + 8, xyz[2]);
    bytes::store<uint16_t>(out + 12, p.intensity);
    size_t at;
    if (!f.is_extended) {
        // Legacy byte 14 packs a 3-bit return number, a 3-bit return count and two flags. Return 2
        // of 3 gives 2 | 3 << 3 = 0x1A, and higher bits of either count are dropped.
        out[14] = static_cast<uint8_t>((p.return_number & 7) | (p.number_of_returns & 7) << 3 |
                                       (p.scan_direction ? 0x40 : 0) | (p.is_edge_of_flight_line ? 0x80 : 0));
        // Only the low five class bits fit beside the three flags, so a class of 40 is stored as
        // 8.
        out[15] = static_cast<uint8_t>((p.classification & 0x1F) | (p.is_synthetic ? 0x20 : 0) |
                                       (p.is_key_point ? 0x40 : 0) | (p.is_withheld ? 0x80 : 0));
        // The legacy angle is whole degrees in one signed byte, rounded and clamped to -128..127.
        out[16] = static_cast<uint8_t>(clamp_round<int8_t>(p.scan_angle));
        out[17] = p.user_data;
        bytes::store<uint16_t>(out + 18, p.point_source_id);
        at = 20;
        // An absent GPS time is stored as 0.0.
        if (f.has_gps_time) {
            bytes::store<double>(out + at, p.gps_time.value_or(0.0));
            at += 8;
        }
    } else {
        // Extended byte 14 gives each count four bits, so return 2 of 3 gives 0x32.
        out[14] = static_cast<uint8_t>((p.return_number & 15) | (p.number_of_returns & 15) << 4);
        out[15] = static_cast<uint8_t>((p.is_synthetic ? 1 : 0) | (p.is_key_point ? 2 : 0) | (p.is_withheld ? 4 : 0) |
                                       (p.is_overlap ? 8 : 0) | (p.scanner_channel & 3) << 4 |
                                       (p.scan_direction ? 0x40 : 0) | (p.is_edge_of_flight_line ? 0x80 : 0));
        out[16] = p.classification;
        out[17] = p.user_data;
        bytes::store<int16_t>(out + 18,
                              clamp_round<int16_t>(static_cast<double>(p.scan_angle) / kExtendedScanAngleUnit));
        bytes::store<uint16_t>(out + 20, p.point_source_id);
        // Every extended format carries the GPS time at offset 22.
        bytes::store<double>(out + 22, p.gps_time.value_or(0.0));
        at = 30;
    }
    // Colour (6 bytes), NIR (2) and wave packet (29) follow one another; `at` advances past each
    // block that is present.
    if (f.has_color) {
        put_color(out + at, p.color);
        at += 6;
    }
    if (f.has_nir) {
        bytes::store<uint16_t>(out + at, p.nir.value_or(0));
        at += 2;
    }
    if (f.has_waveform) {
        put_waveform(out + at, p.waveform.value_or(Waveform{}));
        at += 29;
    }
    // Extra bytes beyond the format's count are dropped, and a shorter list is padded with zeros,
    // so the record keeps f's length.
    const size_t copy = std::min<size_t>(p.extra_bytes.size(), f.extra_bytes);
    if (copy) std::memcpy(out + at, p.extra_bytes.data(), copy);
    if (copy < f.extra_bytes) std::memset(out + at + copy, 0, f.extra_bytes - copy);
    return {};
}

// Decodes only the coordinates, the return number and the GPS time; decode_point calls it first
// and then fills in the remaining fields.
void decode_position(const uint8_t* in, const Format& f, const Transforms& t, Point& p) {
    p.x = t.x.direct(bytes::load<int32_t>(in));
    p.y = t.y.direct(bytes::load<int32_t>(in + 4));
    p.z = t.z.direct(bytes::load<int32_t>(in + 8));
    p.return_number = f.is_extended ? in[14] & 15 : in[14] & 7;
    if (f.has_gps_time) {
        p.gps_time = bytes::load<double>(in + (f.is_extended ? 22 : 20));
    } else {
        p.gps_time.reset();
    }
}

void decode_point(const uint8_t* in, const Format& f, const Transforms& t, Point& p) {
    decode_position(in, f, t, p);
    p.intensity = bytes::load<uint16_t>(in + 12);
    size_t at;
    if (!f.is_extended) {
        const uint8_t r = in[14];
        p.number_of_returns = (r >> 3) & 7;
        p.scan_direction = (r & 0x40) != 0;
        p.is_edge_of_flight_line = (r & 0x80) != 0;
        const uint8_t c = in[15];
        p.classification = c & 0x1F;
        p.is_synthetic = (c & 0x20) != 0;
        p.is_key_point = (c & 0x40) != 0;
        p.is_withheld = (c & 0x80) != 0;
        // Legacy records have no overlap flag or scanner channel. Clearing them keeps a reused
        // Point from carrying values over from an extended record.
        p.is_overlap = false;
        p.scanner_channel = 0;
        p.scan_angle = static_cast<float>(static_cast<int8_t>(in[16]));
        p.user_data = in[17];
        p.point_source_id = bytes::load<uint16_t>(in + 18);
        // This is the 20-byte legacy core, plus 8 bytes when the GPS time follows it.
        at = f.has_gps_time ? 28 : 20;
    } else {
        p.number_of_returns = in[14] >> 4;
        const uint8_t fl = in[15];
        p.is_synthetic = (fl & 1) != 0;
        p.is_key_point = (fl & 2) != 0;
        p.is_withheld = (fl & 4) != 0;
        p.is_overlap = (fl & 8) != 0;
        p.scanner_channel = (fl >> 4) & 3;
        p.scan_direction = (fl & 0x40) != 0;
        p.is_edge_of_flight_line = (fl & 0x80) != 0;
        p.classification = in[16];
        p.user_data = in[17];
        // The stored units are multiplied by 0.006, so 2050 gives 12.3 degrees.
        p.scan_angle = static_cast<float>(bytes::load<int16_t>(in + 18) * kExtendedScanAngleUnit);
        p.point_source_id = bytes::load<uint16_t>(in + 20);
        at = 30;
    }
    // Each absent optional block resets its field, so a Point reused across records keeps nothing
    // from earlier ones.
    if (f.has_color) {
        p.color = get_color(in + at);
        at += 6;
    } else {
        p.color.reset();
    }
    if (f.has_nir) {
        p.nir = bytes::load<uint16_t>(in + at);
        at += 2;
    } else {
        p.nir.reset();
    }
    if (f.has_waveform) {
        p.waveform = get_waveform(in + at);
        at += 29;
    } else {
        p.waveform.reset();
    }
    // Copies exactly f.extra_bytes bytes, so in must hold the whole record.
    p.extra_bytes.assign(in + at, in + at + f.extra_bytes);
}

void legacy_to_extended(Point& p) {
    // Return numbers (3 bits fit in 4), the class value, its flags and the scan
    // angle in degrees carry over as they are. The legacy "overlap" class 12 is
    // reserved in the extended layout, where overlap is a flag of its own: the
    // point becomes a never-classified (0) one with that flag raised.
    if (p.classification == 12) {
        p.classification = 0;
        p.is_overlap = true;
    }
    // Legacy records carry no scanner channel, so it is set to 0.
    p.scanner_channel = 0;
}

}  // namespace tevo::las
