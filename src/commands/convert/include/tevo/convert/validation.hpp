// File checks shared by `validate_file` and the conversion: opening a LAS/LAZ
// file, recognising COPC files and reading the horizontal EPSG code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tevo/app/app_handle.hpp"
#include "tevo/common/expected.hpp"
#include "tevo/las/header.hpp"
#include "tevo/las/reader.hpp"

namespace tevo::convert {

// The library's reader over the file (header and records read, point reading
// prepared), or the library's error text.
Expected<las::Reader, std::string> open_las_reader(const std::string& path);
// The same for a pass that uses only the points' X, Y and Z (the bounds
// scans): LAZ records of the layered formats are decoded no further, and
// their other fields hold no meaningful values.
Expected<las::Reader, std::string> open_las_coordinate_reader(const std::string& path);

// A COPC file as a COPC reader needs it: the COPC info record ("copc", 1) as
// the first VLR, and a LASzip record with chunks of variable size.
bool is_copc(const las::Header& header);

// The horizontal code the header's coordinate-system records describe; nothing
// on any failure of the reader.
std::optional<uint16_t> detect_header_epsg(const las::Header& header);

// A VLR (not EVLR) "LASF_Projection" or "liblas", or record id 34735 or 2112.
bool has_crs_vlr(const las::Header& header);

// The answer of `validate_file`, or "File not found: {}" / "Invalid file: {}".
Expected<app::Json, std::string> validate_file(const std::string& path);

}  // namespace tevo::convert
