// Small helpers for the COPC tests: headers, predictable points, point
// sources and raw file access.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tevo/common/bytes.hpp"
#include "tevo/copc/writer.hpp"
#include "tevo/las/header.hpp"
#include "tevo/las/point.hpp"

namespace tevo::copc::test {

// The projection text that wkt_vlr stores when no other text is given.
inline const std::string kWkt =
    R"(PROJCS["WGS 84 / UTM zone 33N",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],)"
    R"(PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],)"
    R"(PARAMETER["central_meridian",15],PARAMETER["scale_factor",0.9996],PARAMETER["false_easting",500000],)"
    R"(UNIT["metre",1],AUTHORITY["EPSG","32633"]])";

// The record's payload is exactly the text's bytes; no terminating zero is added.
inline las::Vlr wkt_vlr(const std::string& text = kWkt) {
    las::Vlr v;
    v.user_id = "LASF_Projection";
    v.record_id = 2112;
    v.data.assign(text.begin(), text.end());
    return v;
}

// The three-byte default payload gives a non-empty record body when a test passes none.
inline las::Vlr vlr(const std::string& user, uint16_t id, std::vector<uint8_t> data = {1, 2, 3},
                    const std::string& description = "") {
    las::Vlr v;
    v.user_id = user;
    v.record_id = id;
    v.description = description;
    v.data = std::move(data);
    return v;
}

// min takes the first three arguments and max the last three; nothing reorders them.
inline las::Bounds box(double x0, double y0, double z0, double x1, double y1, double z1) {
    las::Bounds b;
    b.min = {x0, y0, z0};
    b.max = {x1, y1, z1};
    return b;
}

// A header of the given format with scale 0.01, a WKT record and the box
// (0, 0, 0) to (100, 100, 50) unless told otherwise.
inline las::Header make_header(uint8_t format, uint16_t extra_bytes = 0,
                               las::Bounds bounds = box(0, 0, 0, 100, 100, 50), bool with_wkt = true) {
    las::Header h;
    h.version = {1, 4};
    h.point_format = las::Format::for_number(format);
    // Only the extra-byte count is overridden after for_number, so every other field of the format
    // still comes from its number.
    h.point_format.extra_bytes = extra_bytes;
    // Scale 0.01 with zero offset matches the 0.01 grid that make_points uses, so generated
    // coordinates map onto whole integer steps.
    h.transforms.x = {0.01, 0};
    h.transforms.y = {0.01, 0};
    h.transforms.z = {0.01, 0};
    h.bounds = bounds;
    h.system_identifier = "tevo tests";
    h.file_creation_day_of_year = 40;
    h.file_creation_year = 2024;
    if (with_wkt) h.vlrs.push_back(wkt_vlr());
    return h;
}

// A point that matches `format`, at (x, y, z), with attributes from `seed`.
inline las::Point make_point(const las::Format& format, double x, double y, double z, uint32_t seed) {
    las::Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    // Each attribute follows its own rule from seed; seed 5, for example, gives return 3 of 3,
    // class 5, channel 1 and not synthetic.
    p.intensity = static_cast<uint16_t>(seed * 7919u);
    p.return_number = static_cast<uint8_t>(1 + seed % 3);
    p.number_of_returns = 3;
    p.classification = static_cast<uint8_t>(seed % 19);
    // seed % 61 - 30 spans -30 to 30 before scaling; seed 0 gives about -18.
    p.scan_angle = static_cast<float>(static_cast<int>(seed % 61) - 30) * 0.006f * 100;
    p.user_data = static_cast<uint8_t>(seed);
    p.point_source_id = static_cast<uint16_t>(seed % 7);
    p.is_synthetic = seed % 11 == 0;
    p.is_key_point = seed % 13 == 0;
    p.is_withheld = seed % 17 == 0;
    p.scanner_channel = static_cast<uint8_t>(seed % 4);
    // Optional fields are filled only when the format carries them, so the point matches the
    // format's record layout.
    if (format.has_gps_time) p.gps_time = 1000.0 + seed * 0.25;
    if (format.has_color)
        p.color = las::Color{static_cast<uint16_t>(seed * 3), static_cast<uint16_t>(seed * 5),
                             static_cast<uint16_t>(seed * 11)};
    if (format.has_nir) p.nir = static_cast<uint16_t>(seed * 13);
    // The format's extra_bytes sets how many bytes are added; each is seed + i, cut to its low
    // eight bits.
    for (uint16_t i = 0; i < format.extra_bytes; ++i) p.extra_bytes.push_back(static_cast<uint8_t>(seed + i));
    return p;
}

// n predictable points on the 0.01 grid inside `b`, in a scrambled order.
inline std::vector<las::Point> make_points(const las::Format& format, size_t n, const las::Bounds& b,
                                           uint64_t seed = 1) {
    std::vector<las::Point> out;
    out.reserve(n);
    // For seed 0 the +1 still gives a nonzero state, which xorshift needs, since a zero state
    // stays zero.
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&s]() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    // Picks a multiple of 0.01 from lo up to hi inclusive: for lo 10 and hi 10.5, steps is 50 and
    // the result is 10 plus 0 to 50 hundredths.
    auto coord = [&](double lo, double hi) {
        const int64_t steps = static_cast<int64_t>((hi - lo) * 100);
        return lo + static_cast<double>(static_cast<int64_t>(next() % static_cast<uint64_t>(steps + 1))) / 100.0;
    };
    for (size_t i = 0; i < n; ++i) {
        const double x = coord(b.min.x, b.max.x), y = coord(b.min.y, b.max.y), z = coord(b.min.z, b.max.z);
        // The seed argument moves only the positions; attributes come from the index i, so point i
        // carries the same attributes whatever seed is given.
        out.push_back(make_point(format, x, y, z, static_cast<uint32_t>(i)));
    }
    return out;
}

// Hands out a list of points; counts how often it was pulled.
class VectorSource : public PointSource {
public:
    explicit VectorSource(std::vector<las::Point> points) : points_(std::move(points)) {}
    bool next(las::Point& out) override {
        // Every call counts, including those that return false once the list runs out, so after
        // draining, pulls is one more than the points handed out.
        ++pulls;
        if (i_ >= points_.size()) return false;
        out = points_[i_++];
        return true;
    }
    size_t pulls = 0;

private:
    std::vector<las::Point> points_;
    size_t i_ = 0;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
    // A file that cannot be opened yields an empty vector, since the stream then gives no bytes.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    // Creates or truncates the file; a failure to open or write is not reported.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Sorting keeps comparisons independent of the order in which the directory is listed.
    std::sort(out.begin(), out.end());
    return out;
}

template <class T>
T at(const std::vector<uint8_t>& data, size_t offset) {
    // Reads a T at a byte offset within a raw file image; offset plus sizeof(T) must lie inside
    // data.
    return bytes::load<T>(data.data() + offset);
}

}  // namespace tevo::copc::test
