// The point model: coordinates after scale and offset and every attribute a
// LAS record can carry, whatever its format.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tevo::las {

struct Color {
    uint16_t red = 0, green = 0, blue = 0;
    bool operator==(const Color&) const = default;
};

struct Waveform {
    uint8_t wave_packet_descriptor_index = 0;
    uint64_t byte_offset_to_waveform_data = 0;
    uint32_t waveform_packet_size_in_bytes = 0;
    float return_point_waveform_location = 0;
    float x_t = 0, y_t = 0, z_t = 0;
    bool operator==(const Waveform&) const = default;
};

struct Point {
    double x = 0, y = 0, z = 0;
    uint16_t intensity = 0;
    // Legacy formats keep 3 bits of each, extended formats 4.
    uint8_t return_number = 0;
    uint8_t number_of_returns = 0;
    bool scan_direction = false;  // true: left to right (positive)
    bool is_edge_of_flight_line = false;
    // The full class value. Legacy records keep its low 5 bits; their class
    // flags live in the fields below.
    uint8_t classification = 0;
    bool is_synthetic = false;
    bool is_key_point = false;
    bool is_withheld = false;
    bool is_overlap = false;  // extended formats; legacy_to_extended maps class 12 here
    uint8_t scanner_channel = 0;
    // Degrees. Legacy records store whole degrees (signed byte); extended
    // records store units of 0.006 degrees (signed 16 bits).
    float scan_angle = 0;
    uint8_t user_data = 0;
    uint16_t point_source_id = 0;
    std::optional<double> gps_time;
    std::optional<Color> color;
    std::optional<uint16_t> nir;
    std::optional<Waveform> waveform;
    std::vector<uint8_t> extra_bytes;

    bool operator==(const Point&) const = default;
};

}  // namespace tevo::las
