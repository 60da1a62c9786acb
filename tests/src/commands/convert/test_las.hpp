// Small LAS headers, records and files made inside tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tevo/common/bytes.hpp"
#include "tevo/crs/epsg.hpp"
#include "tevo/las/header.hpp"
#include "tevo/las/vlr.hpp"
#include "tevo/las/writer.hpp"

namespace tevo::testing {

inline las::Vlr make_vlr(std::string user_id, uint16_t record_id, std::string_view data, std::string description = "") {
    las::Vlr v;
    v.user_id = std::move(user_id);
    v.record_id = record_id;
    v.description = std::move(description);
    v.data.assign(data.begin(), data.end());
    return v;
}

inline las::Vlr wkt_record(std::string_view wkt) { return make_vlr("LASF_Projection", 2112, wkt); }

// A GeoTIFF key directory naming a projected (or, for 4xxx, geographic) EPSG code.
inline las::Vlr geotiff_record(uint16_t code) {
    const bool geographic = code >= 4000 && code < 5000;
    std::vector<uint8_t> d;
    for (uint16_t v : {uint16_t{1}, uint16_t{1}, uint16_t{0}, uint16_t{2}}) bytes::append(d, v);
    for (uint16_t v : {uint16_t{1024}, uint16_t{0}, uint16_t{1}, uint16_t(geographic ? 2 : 1)}) bytes::append(d, v);
    for (uint16_t v : {uint16_t(geographic ? 2048 : 3072), uint16_t{0}, uint16_t{1}, code}) bytes::append(d, v);
    las::Vlr v;
    v.user_id = "LASF_Projection";
    v.record_id = 34735;
    v.data = std::move(d);
    return v;
}

inline std::string epsg_wkt(uint16_t code) { return crs::epsg_definition(code).value().wkt; }

inline las::Header header_with(std::vector<las::Vlr> vlrs, std::vector<las::Vlr> evlrs = {}) {
    las::Header h;
    h.version = {1, 4};
    h.vlrs = std::move(vlrs);
    h.evlrs = std::move(evlrs);
    return h;
}

// A LAS 1.4 header of `format` with scale 0.01 and the given records.
inline las::Header file_header(uint8_t format, std::vector<las::Vlr> vlrs, double scale = 0.01,
                               las::Vector3 offset = {}) {
    las::Header h;
    h.version = {1, 4};
    h.point_format = las::Format::for_number(format);
    h.transforms.x = {scale, offset.x};
    h.transforms.y = {scale, offset.y};
    h.transforms.z = {scale, offset.z};
    h.vlrs = std::move(vlrs);
    return h;
}

// A point that carries exactly the attributes of `format`.
inline las::Point point_for(uint8_t format, double x, double y, double z, uint32_t i = 0) {
    const auto f = las::Format::for_number(format);
    las::Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.intensity = static_cast<uint16_t>(i * 7);
    p.return_number = 1;
    p.number_of_returns = 1;
    p.classification = static_cast<uint8_t>(i % 20);
    p.point_source_id = static_cast<uint16_t>(i % 5);
    if (f.has_gps_time) p.gps_time = 1000.0 + i;
    if (f.has_color) p.color = las::Color{static_cast<uint16_t>(i), 2, 3};
    if (f.has_nir) p.nir = static_cast<uint16_t>(i % 1000);
    if (f.has_waveform) p.waveform = las::Waveform{};
    return p;
}

}  // namespace tevo::testing

#include <functional>

#include "tevo/common/io.hpp"

namespace tevo::testing {

// Writes `n` points of `format` (x, y, z from `xyz(i)`) into a LAS or LAZ file.
inline Status write_las(const std::string& path, uint8_t format, uint64_t n, std::vector<las::Vlr> vlrs,
                        const std::function<las::Vector3(uint64_t)>& xyz, double scale = 0.01,
                        las::Vector3 offset = {}) {
    auto w = las::Writer::create(path, file_header(format, std::move(vlrs), scale, offset));
    if (!w) return unexpected(w.error());
    for (uint64_t i = 0; i < n; ++i) {
        const auto v = xyz(i);
        if (auto s = w->write_point(point_for(format, v.x, v.y, v.z, static_cast<uint32_t>(i))); !s) return s;
    }
    return w->close();
}

// A grid of points inside [x0, x0 + 100] x [y0, y0 + 102] x [z0, z0 + 10], never flat.
inline std::function<las::Vector3(uint64_t)> grid_points(double x0, double y0, double z0) {
    return [=](uint64_t i) {
        return las::Vector3{x0 + static_cast<double>(i % 101),
                            y0 + static_cast<double>((i / 101) % 101) + static_cast<double>(i % 3),
                            z0 + static_cast<double>(i % 11)};
    };
}

// Overwrites a little-endian double of the stored header (179 max x, 187 min x,
// 195 max y, 203 min y, 211 max z, 219 min z).
inline Status patch_header_double(const std::string& path, uint64_t offset, double value) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) return unexpected(std::string("cannot open ") + path);
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    const bool ok = std::fwrite(&value, sizeof value, 1, f) == 1;
    std::fclose(f);
    if (!ok) return unexpected(std::string("cannot patch ") + path);
    return {};
}

}  // namespace tevo::testing
