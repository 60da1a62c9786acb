// The coordinate-system decision of a conversion (keep, assign, extend with a
// vertical system, or reproject) and the tools the passes act on it with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tevo/common/expected.hpp"
#include "tevo/convert/crs_options.hpp"
#include "tevo/crs/projection.hpp"
#include "tevo/las/header.hpp"
#include "tevo/las/vlr.hpp"

namespace tevo::convert {

struct CrsDecision {
    std::optional<uint16_t> source_epsg;  // set only when a target is set
    std::optional<uint16_t> target_epsg;
    bool reproject = false;
    std::optional<std::string> wkt;  // what the output is to carry
};

inline constexpr const char* kSourceNotDetected =
    "Target EPSG set but source CRS could not be detected. Please specify the source EPSG code.";

// A vertical code alone, on a file whose records describe a horizontal system
// that cannot be joined to it (a WKT PROJ cannot read, an unknown code).
inline constexpr const char* kHorizontalNotRead =
    "Vertical EPSG set but the file's horizontal CRS could not be read. Please specify the source EPSG code.";

// A VLR holds at most this many data bytes.
inline constexpr size_t kMaxVlrData = 65535;

Expected<CrsDecision, std::string> decide_crs(const CrsOptions& options, const las::Header& header);

// The file's own WKT record (VLRs first, then EVLRs; records whose data is not
// UTF-8 are passed over), trailing NULs removed.
std::optional<std::string> find_header_wkt(const las::Header& header);

// COMPD_CS["hn + vn",hw,vw]
std::string compound_wkt(std::string_view horizontal_name, std::string_view vertical_name,
                         std::string_view horizontal_wkt, std::string_view vertical_wkt);

std::string trim_trailing_nuls(std::string_view text);

// From the EPSG definition table only: "Unknown EPSG code: {}" or
// "Failed to create projection for EPSG:{}: {}".
Expected<crs::Projection, std::string> projection_for_epsg(uint16_t code);

// Geographic coordinates in degrees on both sides.
Expected<crs::Xyz, std::string> transform_point(const crs::Projection& source, const crs::Projection& target, double x,
                                                double y, double z);

// Whether a record describes a coordinate system (LASF_Projection 2112,
// 34735, 34736, 34737; user id in any letter case).
bool is_crs_record(const las::Vlr& vlr);
void strip_crs_vlrs(std::vector<las::Vlr>& vlrs);

// The WKT record; an error when the text does not fit a VLR.
Expected<las::Vlr, std::string> make_wkt_vlr(std::string_view wkt);

// The input header with its coordinate-system records replaced by one WKT
// record; "Header raw conversion: {}", "Builder creation: {}", "Header build: {}".
Expected<las::Header, std::string> header_with_wkt(const las::Header& header, std::string_view wkt);

}  // namespace tevo::convert
