// Carrying the geographic model into the file's coordinate system, and the
// file's length unit.
#pragma once

#include <string>
#include <string_view>

#include "tevo/las/header.hpp"

namespace tevo::classify {

// Text of the first record with id 2112 (any user id; VLRs, then EVLRs) whose
// data is valid UTF-8 and not empty once trailing NULs are dropped; "" when none.
std::string header_wkt_text(const las::Header& header);

// File length units per metre from the projected system's own UNIT[...] of a
// WKT 1 text; 1.0 whenever the text gives no usable unit.
double units_per_meter_from_wkt(std::string_view wkt);

}  // namespace tevo::classify

#include <vector>

#include "tevo/classify/wires.hpp"
#include "tevo/crs/projection.hpp"

namespace tevo::classify {

// The source (WGS 84 longitude/latitude) and target (the file's horizontal
// system) of the model's projection.
struct ModelProjection {
    crs::Projection source;
    crs::Projection target;
    uint16_t epsg = 0;
};

// Builds both projections for a file header; the error texts name the step
// that failed. A geographic file system is refused: the thresholds are
// lengths and cannot apply to degrees.
Expected<ModelProjection, std::string> set_up_model_projection(const las::Header& header);

// Each vertex (longitude, latitude, height) into (x, y, height x
// units_per_meter) in the file's system; the first failure ends it.
Expected<std::vector<Polyline>, std::string> transform_features(const std::vector<Polyline>& lines,
                                                                const crs::Projection& source,
                                                                const crs::Projection& target, double units_per_meter);

}  // namespace tevo::classify
