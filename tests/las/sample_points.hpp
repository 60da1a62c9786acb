// Points with every attribute of a format set to varied values, and small
// file helpers for the LAS tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tevo/las/header.hpp"

// Asserts that a Status or Expected holds a value, printing its error otherwise.
#define TEVO_ASSERT_OK(expr)                       \
    do {                                           \
        auto&& tevo_ok_ = (expr);                  \
        ASSERT_TRUE(tevo_ok_) << tevo_ok_.error(); \
    } while (0)
#define TEVO_EXPECT_OK(expr)                       \
    do {                                           \
        auto&& tevo_ok_ = (expr);                  \
        EXPECT_TRUE(tevo_ok_) << tevo_ok_.error(); \
    } while (0)

namespace tevo::las::testing {

// A header of the format, version 1.4 for extended formats, 1.2 or 1.3 for legacy ones.
inline Header sample_header(uint8_t format, uint16_t extra_bytes = 0) {
    Header h;
    h.point_format = Format::for_number(format);
    h.point_format.extra_bytes = extra_bytes;
    h.version = format >= 6 ? Version{1, 4} : (format >= 4 ? Version{1, 3} : Version{1, 2});
    h.transforms = {{0.01, 1000}, {0.001, -20}, {0.1, 5}};
    h.system_identifier = "tevo tests";
    h.generating_software = "las tests";
    return h;
}

// Point i of a deterministic sequence, carrying exactly the attributes of the
// header's format with values that exercise every bit of the stored fields.
inline Point sample_point(const Header& h, uint32_t i) {
    const Format& f = h.point_format;
    Point p;
    p.x = h.transforms.x.direct(static_cast<int32_t>(i * 7919 % 200001) - 100000);
    p.y = h.transforms.y.direct(static_cast<int32_t>(i * 104729 % 2000001) - 1000000);
    p.z = h.transforms.z.direct(static_cast<int32_t>(i % 5003) - 2500);
    p.intensity = static_cast<uint16_t>(i * 31 + 65000);
    const uint8_t max_return = f.is_extended ? 15 : 7;
    p.return_number = static_cast<uint8_t>(i % (max_return + 1));
    p.number_of_returns = static_cast<uint8_t>((i / 3) % (max_return + 1));
    p.scan_direction = i % 2 == 1;
    p.is_edge_of_flight_line = i % 3 == 1;
    p.classification = static_cast<uint8_t>(f.is_extended ? i * 13 % 256 : i % 32);
    p.is_synthetic = i % 5 == 1;
    p.is_key_point = i % 7 == 2;
    p.is_withheld = i % 11 == 3;
    if (f.is_extended) {
        p.is_overlap = i % 4 == 1;
        p.scanner_channel = static_cast<uint8_t>(i % 4);
        p.scan_angle = static_cast<float>((static_cast<int32_t>(i * 37 % 60001) - 30000) * 0.006);
    } else {
        p.scan_angle = static_cast<float>(static_cast<int32_t>(i * 37 % 256) - 128);
    }
    p.user_data = static_cast<uint8_t>(i * 3);
    p.point_source_id = static_cast<uint16_t>(i * 17 + 1);
    if (f.has_gps_time) p.gps_time = 1e8 + i * 0.123456789;
    if (f.has_color)
        p.color = Color{static_cast<uint16_t>(i), static_cast<uint16_t>(65535 - i), static_cast<uint16_t>(i * 5)};
    if (f.has_nir) p.nir = static_cast<uint16_t>(i * 11);
    if (f.has_waveform)
        p.waveform = Waveform{static_cast<uint8_t>(i), uint64_t{1} << 40 | i, i * 3, 1.5f * i, 0.25f, -0.5f, 1e-3f * i};
    for (uint16_t b = 0; b < f.extra_bytes; ++b) p.extra_bytes.push_back(static_cast<uint8_t>(i + b * 41));
    return p;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory for one test's files, under the build tree.
inline std::string temp_dir(const std::string& name) {
    auto dir = std::filesystem::path(TEVO_BINARY_DIR) / "test-scratch" / ("las_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

}  // namespace tevo::las::testing
