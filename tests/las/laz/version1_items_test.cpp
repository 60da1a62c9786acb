// Version-1 items decoded from code an independent encoder wrote
// (independent_v1_encoder.hpp), for records that reach every predictor,
// context and code of the items, compared field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "independent_v1_encoder.hpp"
#include "laz_test_files.hpp"
#include "support/oracle.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::laz {
namespace {

bool has_gps(uint8_t format) { return format == 1 || format >= 3; }
bool has_rgb(uint8_t format) { return format == 2 || format == 3 || format == 5; }
bool has_wave(uint8_t format) { return format >= 4; }

// A point of formats 0-5; the fields a format lacks stay out of its records.
struct Point {
    int32_t x = 0, y = 0, z = 0;
    uint16_t intensity = 0;
    uint8_t flags = 0, classification = 0, scan_angle = 0, user_data = 0;
    uint16_t source = 0;
    uint64_t gps = 0;
    std::array<uint16_t, 3> rgb{};
    uint8_t packet_index = 0;
    uint64_t offset = 0;
    uint32_t packet_size = 0;
    std::array<uint32_t, 4> wave{};  // return point and x/y/z direction, as bit patterns
    std::vector<uint8_t> extra;
};

std::vector<uint8_t> records_of(const std::vector<Point>& points, uint8_t format, uint16_t extra) {
    std::vector<uint8_t> out;
    for (const Point& p : points) {
        for (int32_t v : {p.x, p.y, p.z}) bytes::append(out, v);
        bytes::append(out, p.intensity);
        for (uint8_t v : {p.flags, p.classification, p.scan_angle, p.user_data}) bytes::append(out, v);
        bytes::append(out, p.source);
        if (has_gps(format)) bytes::append(out, p.gps);
        if (has_rgb(format)) {
            for (uint16_t c : p.rgb) bytes::append(out, c);
        }
        if (has_wave(format)) {
            bytes::append(out, p.packet_index);
            bytes::append(out, p.offset);
            bytes::append(out, p.packet_size);
            for (uint32_t v : p.wave) bytes::append(out, v);
        }
        for (uint16_t e = 0; e < extra; ++e) out.push_back(e < p.extra.size() ? p.extra[e] : 0);
    }
    return out;
}

// The fields of a record of `format`, in record order.
struct Field {
    std::string name;
    size_t size;
};
std::vector<Field> fields_of(uint8_t format, uint16_t extra) {
    std::vector<Field> f = {{"x", 4},          {"y", 4},           {"z", 4},
                            {"intensity", 2},  {"return byte", 1}, {"classification", 1},
                            {"scan angle", 1}, {"user data", 1},   {"point source id", 2}};
    if (has_gps(format)) f.push_back({"gps time", 8});
    if (has_rgb(format)) f.insert(f.end(), {{"red", 2}, {"green", 2}, {"blue", 2}});
    if (has_wave(format)) {
        f.insert(f.end(), {{"packet index", 1},
                           {"packet offset", 8},
                           {"packet size", 4},
                           {"return point", 4},
                           {"direction x", 4},
                           {"direction y", 4},
                           {"direction z", 4}});
    }
    for (uint16_t e = 0; e < extra; ++e) f.push_back({"extra byte " + std::to_string(e), 1});
    return f;
}

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = n; i-- > 0;) s += "0123456789abcdef"[p[i] >> 4], s += "0123456789abcdef"[p[i] & 15];
    return s;
}

// The first field where two runs of records differ; "" when they are equal.
std::string first_difference(uint8_t format, uint16_t extra, std::span<const uint8_t> want,
                             std::span<const uint8_t> got) {
    const auto fields = fields_of(format, extra);
    size_t at = 0;
    for (size_t r = 0; at < want.size(); ++r) {
        for (const Field& f : fields) {
            if (!std::equal(want.begin() + at, want.begin() + at + f.size, got.begin() + at)) {
                return "record " + std::to_string(r) + ", " + f.name + ": want " + hex(&want[at], f.size) + ", got " +
                       hex(&got[at], f.size);
            }
            at += f.size;
        }
    }
    return {};
}

// A value of exactly `bits` significant bits (0: zero, 32: any), either sign.
int32_t of_bit_length(std::mt19937& rng, uint32_t bits) {
    if (bits == 0) return 0;
    if (bits == 32) return static_cast<int32_t>(rng());
    const uint32_t magnitude = (1u << (bits - 1)) | (rng() & ((1u << (bits - 1)) - 1));
    return rng() % 2 ? static_cast<int32_t>(magnitude) : -static_cast<int32_t>(magnitude);
}
int32_t wrapped(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// X, Y and Z steps of every bit length: corrections of every size reach the
// Y and Z contexts up to their caps, and the coordinates wrap around.
std::vector<Point> coordinate_steps() {
    std::mt19937 rng(17);
    std::vector<Point> out(1);
    int32_t sx = 0, sy = 0;
    for (int i = 0; i < 3000; ++i) {
        // A step repeated now and then: the median predicts it exactly.
        if (rng() % 4) {
            sx = of_bit_length(rng, rng() % 33);
            sy = of_bit_length(rng, rng() % 33);
        }
        Point p = out.back();
        p.x = wrapped(int64_t{p.x} + sx);
        p.y = wrapped(int64_t{p.y} + sy);
        p.z = wrapped(int64_t{p.z} + of_bit_length(rng, rng() % 33));
        out.push_back(p);
    }
    return out;
}

// Every combination of the other Point10 fields changing, with small and
// large coordinate steps (the scan angle's two contexts); the return byte,
// classification and user data move among a few values, so that each of their
// models by the previous value codes enough symbols to adapt (131 and more).
std::vector<Point> changing_fields() {
    std::mt19937 rng(23);
    std::vector<Point> out(1);
    const uint8_t return_bytes[] = {0x09, 0x12, 0xC9};
    for (int pass = 0; pass < 24; ++pass) {
        const bool large = pass % 2 == 1;
        for (uint32_t mask = 0; mask < 64; ++mask) {
            Point p = out.back();
            p.x += large ? 100000 + static_cast<int32_t>(rng() % 1000) : 1;
            p.y -= large ? 70000 : 0;
            p.z += 1;
            const auto step = [&](uint32_t most) { return 1 + rng() % most; };
            if (mask & 32) p.intensity = static_cast<uint16_t>(p.intensity + step(large ? 65000 : 3));
            if (mask & 16) {
                uint8_t next = p.flags;
                while (next == p.flags) next = return_bytes[rng() % 3];
                p.flags = next;
            }
            if (mask & 8) p.classification = static_cast<uint8_t>((p.classification + step(3)) % 4);
            if (mask & 4) p.scan_angle = static_cast<uint8_t>(p.scan_angle + step(large ? 254 : 2));
            if (mask & 2) p.user_data = static_cast<uint8_t>((p.user_data + step(3)) % 4);
            if (mask & 1) p.source = static_cast<uint16_t>(p.source + step(large ? 65000 : 3));
            out.push_back(p);
        }
    }
    return out;
}

// Points of format 1 whose GPS times (as 64-bit patterns) start at `start`
// and move on by `diffs`.
std::vector<Point> times(uint64_t start, const std::vector<int64_t>& diffs) {
    std::vector<Point> out(1);
    out[0].gps = start;
    for (int64_t d : diffs) {
        Point p = out.back();
        p.x += 3;
        p.gps += static_cast<uint64_t>(d);
        out.push_back(p);
    }
    return out;
}

// Multiples of a reference difference in every band of the multiplier:
// 0 (below a half, and negative ratios), 1, 2-9, 10-49, 50-508 and 509 (and
// beyond), with corrections of a different size in each band; then an
// unchanged time and one too far for 32 bits. Each is followed by the
// reference itself (multiplier 1), which keeps the reference exact.
std::vector<int64_t> multiples() {
    std::mt19937 rng(29);
    std::vector<int64_t> d;
    for (int round = 0; round < 10; ++round) {
        for (int64_t ref : {1000, -1000, 7, 4000000}) {
            // The new reference four times: four extreme multipliers in a
            // row make it the reference (the very first, a multiple of 1).
            for (int k = 0; k < 4; ++k) d.push_back(ref);
            const auto noise = [&](int64_t most) {
                return most ? static_cast<int64_t>(rng() % (2 * most + 1)) - most : 0;
            };
            const auto a = std::abs(ref);
            for (int64_t m : {2, 5, 9, 10, 11, 30, 49, 50, 51, 120, 508, 509, 525}) {
                d.push_back(m * ref + noise(m < 10 ? a / 4 : m < 50 ? 2 : a / 8));
                d.push_back(ref);
            }
            for (int64_t v : {ref / 5, -3 * ref, -ref / 3, int64_t{0}, int64_t{1} << 35, -(int64_t{1} << 35)}) {
                d.push_back(v);
                d.push_back(ref);
            }
        }
    }
    return d;
}

// Runs of extreme multipliers (0 and 509): the fourth in a row makes its
// difference the reference; a multiplier of 1 ends a run, others do not,
// nor do unchanged or far times.
std::vector<int64_t> extreme_runs() {
    std::vector<int64_t> d = {1000, 1000};
    // Four below a half: the reference becomes 70.
    for (int64_t v : {100, 90, 80, 70, 70}) d.push_back(v);
    // Four of 509 and more: 44000.
    for (int64_t v : {42000, 42005, 43000, 44000, 44000}) d.push_back(v);
    // 0 and 509 count together: 26500000.
    for (int64_t v : {8800, 26400000, 9000, 26500000, 26500000}) d.push_back(v);
    // A multiplier of 1 ends the run: still 26500000.
    for (int64_t v : {5300000, 5300000, 5300000, 26500000, 5300000, 5300000, 5300000, 26500000}) d.push_back(v);
    // Other multipliers (5, 60) do not: the fourth extreme makes it 5300000.
    for (int64_t v : {5300000, 5300000, 132500000, 1590000000, 5300000, 5300000, 5300000}) d.push_back(v);
    // Nor do unchanged and far times: 1000000.
    for (int64_t v : {int64_t{1000000}, int64_t{0}, int64_t{1000000}, int64_t{1} << 40, int64_t{1000000},
                      int64_t{1000000}, int64_t{1000000}}) {
        d.push_back(v);
    }
    return d;
}

// Differences at and beyond the 32-bit limits; times that wrap around.
std::vector<int64_t> large_jumps() {
    const int64_t far = int64_t{1} << 31;
    std::vector<int64_t> d = {1000, 1000};
    for (int64_t v : {int64_t{INT32_MAX}, int64_t{INT32_MIN}, far, -far, -far - 1, int64_t{1} << 52,
                      -(int64_t{1} << 52), int64_t{-1}, int64_t{INT32_MAX}}) {
        d.push_back(v);
        d.push_back(1000);
    }
    for (int i = 0; i < 10; ++i) d.push_back(INT64_MAX / 3);  // wraps around the 64-bit range
    return d;
}

// Every combination of the six colour bytes changing, low and high bytes
// changing by steps of a different size.
std::vector<Point> colour_bytes() {
    std::mt19937 rng(31);
    std::vector<Point> out(1);
    for (int pass = 0; pass < 8; ++pass) {
        for (uint32_t mask = 0; mask < 64; ++mask) {
            Point p = out.back();
            for (uint32_t b = 0; b < 6; ++b) {
                if (!(mask & (1u << b))) continue;
                const uint32_t step = 1 + rng() % (b % 2 ? 3 : 120);
                const uint32_t shift = 8 * (b % 2);
                const uint32_t byte = ((p.rgb[b / 2] >> shift) + step) & 0xFF;
                p.rgb[b / 2] = static_cast<uint16_t>((p.rgb[b / 2] & ~(0xFFu << shift)) | (byte << shift));
            }
            out.push_back(p);
        }
    }
    return out;
}

// Extra bytes that each change in their own way.
std::vector<Point> extra_bytes(uint16_t count) {
    std::mt19937 rng(37);
    std::vector<Point> out;
    for (uint32_t i = 0; i < 600; ++i) {
        Point p;
        p.x = static_cast<int32_t>(i);
        for (uint16_t e = 0; e < count; ++e) {
            const uint32_t kind = e % 4;
            p.extra.push_back(static_cast<uint8_t>(kind == 0   ? i
                                                   : kind == 1 ? rng()
                                                   : kind == 2 ? (i % 2 ? 0xFF : 0)
                                                               : 250 - 3 * i));
        }
        out.push_back(p);
    }
    return out;
}

// Wave packets whose offsets stay, follow the last packet, move by a 32-bit
// difference either way, or jump beyond 32 bits, each code after each.
std::vector<Point> wave_packets() {
    std::mt19937 rng(41);
    std::vector<Point> out(1);
    out[0].offset = 1000;
    out[0].packet_size = 256;
    for (int i = 0; i < 1500; ++i) {
        Point p = out.back();
        p.gps += 1000;
        p.packet_index = static_cast<uint8_t>(rng() % 4 ? 1 : rng() % 8);
        switch (rng() % 5) {
            case 0: break;
            case 1:
            case 2: p.offset += p.packet_size; break;
            case 3: p.offset += static_cast<uint64_t>(static_cast<int64_t>(of_bit_length(rng, 1 + rng() % 30))); break;
            default: p.offset += (uint64_t{1} << 33) + rng(); break;
        }
        if (rng() % 10 == 0) p.packet_size = rng() % 2048;
        for (uint32_t& v : p.wave) v = rng() % 3 ? v + rng() % 64 : static_cast<uint32_t>(rng());
        out.push_back(p);
    }
    return out;
}

struct Case {
    const char* name;
    uint8_t format;
    uint16_t extra;
    std::function<std::vector<uint8_t>()> records;
};

std::function<std::vector<uint8_t>()> of_points(std::vector<Point> (*make)(), uint8_t format, uint16_t extra = 0) {
    return [=] { return records_of(make(), format, extra); };
}
std::function<std::vector<uint8_t>()> of_times(uint64_t start, std::vector<int64_t> diffs) {
    return [=] { return records_of(times(start, diffs), 1, 0); };
}

const Case kCases[] = {
    {"coordinate steps of every bit length", 0, 0, of_points(coordinate_steps, 0)},
    {"every combination of changing Point10 fields", 0, 0, of_points(changing_fields, 0)},
    {"GPS from a zero difference: unchanged, then 32-bit, then a quarter of a negative odd reference", 1, 0,
     of_times(1000, {0, 0, -7, 1, 2, 1, 1, 3, 1, 1, -5, -5, 0, 3})},
    {"GPS from a zero difference: stored whole", 1, 0,
     of_times(1000, {int64_t{1} << 40, 0, int64_t{1} << 41, -(int64_t{1} << 42), 3, 3, 0, 3})},
    {"GPS multiples in every band", 1, 0, of_times(uint64_t{0x41000000} << 32, multiples())},
    {"GPS runs of extreme multiples", 1, 0, of_times(uint64_t{0x41000000} << 32, extreme_runs())},
    {"GPS differences at and beyond 32 bits", 1, 0, of_times(UINT64_MAX - 5000, large_jumps())},
    {"every combination of changing colour bytes", 2, 0, of_points(colour_bytes, 2)},
    {"one extra byte", 0, 1, [] { return records_of(extra_bytes(1), 0, 1); }},
    {"seven extra bytes", 1, 7, [] { return records_of(extra_bytes(7), 1, 7); }},
    {"wave packets", 4, 0, of_points(wave_packets, 4)},
    {"mixed points, format 0", 0, 0, [] { return files_testing::generate_legacy_records(0, 0, 3000, 1); }},
    {"mixed points, format 1", 1, 0, [] { return files_testing::generate_legacy_records(1, 0, 3000, 2); }},
    {"mixed points, format 2", 2, 0, [] { return files_testing::generate_legacy_records(2, 0, 3000, 3); }},
    {"mixed points, format 3", 3, 2, [] { return files_testing::generate_legacy_records(3, 2, 3000, 4); }},
    {"mixed points, format 4", 4, 0, [] { return files_testing::generate_legacy_records(4, 0, 3000, 5); }},
    {"mixed points, format 5", 5, 3, [] { return files_testing::generate_legacy_records(5, 3, 3000, 6); }},
};

// The same chunk twice through one decoder: what the decoder keeps from one
// chunk must not reach the next.
void expect_decoded(const Case& c) {
    const auto items = files_testing::version1_items(c.format, c.extra);
    const LazVlr vlr = LazVlr::from_items(items);
    const auto records = c.records();
    ASSERT_EQ(records.size() % vlr.record_size(), 0u);
    const size_t count = records.size() / vlr.record_size();
    const auto chunk = v1_testing::encode_chunk(items, records);
    auto dec = ChunkDecompressor::create(vlr);
    ASSERT_TRUE(dec.has_value()) << dec.error();
    std::vector<uint8_t> got(records.size());
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "first chunk" : "second chunk");
        (*dec)->reset(chunk);
        size_t decoded = 0;
        while (decoded < count && (*dec)->decompress(&got[decoded * vlr.record_size()]).has_value()) ++decoded;
        // A wrong value shows before the code runs out.
        const size_t n = decoded * vlr.record_size();
        ASSERT_EQ(first_difference(c.format, c.extra, std::span(records).first(n), std::span(got).first(n)), "");
        ASSERT_EQ(decoded, count) << "the decoder failed";
        EXPECT_EQ((*dec)->bytes_used(), chunk.size());
    }
}

TEST(Version1Items, DecodeWhatAnIndependentEncoderWrote) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        expect_decoded(c);
    }
}

// The encoder is checked against LASzip itself where a real file reaches:
// from the points of pdal/1.2-with-color.las it writes the point data of
// their LASzip 1.2 copy (one run, items of version 1) byte for byte.
TEST(Version1Items, TheIndependentEncoderWritesWhatLaszip12Wrote) {
    files_testing::LasInfo laz, las;
    ASSERT_EQ(files_testing::load_las(tevo::testing::fixture("pdal/simple-laszip-compressor-version-1.2r0.laz"), laz),
              "");
    ASSERT_EQ(files_testing::load_las(tevo::testing::fixture("pdal/1.2-with-color.las"), las), "");
    ASSERT_TRUE(laz.laz.has_value());
    const auto run = v1_testing::encode_chunk(laz.laz->items, las.records());
    ASSERT_LE(laz.point_data_offset + run.size(), laz.bytes.size());
    EXPECT_TRUE(std::equal(run.begin(), run.end(), laz.bytes.begin() + laz.point_data_offset));
    EXPECT_EQ(laz.point_data_offset + run.size(), laz.bytes.size());
}

}  // namespace
}  // namespace tevo::laz
