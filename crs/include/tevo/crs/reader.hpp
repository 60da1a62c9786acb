// The LAS coordinate-system reader: the EPSG codes that a header's WKT record
// (LASF_Projection 2112) or GeoTIFF key records (34735 directory, 34736
// doubles, 34737 ASCII) describe, searched in the VLRs and then the EVLRs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tevo/common/expected.hpp"
#include "tevo/las/header.hpp"

namespace tevo::crs {

struct CrsError {
    enum class Kind {
        NoCrsVlrs,             // "The header does not contain any CRS VLRs"
        UserDefinedCrs,        // "Parsing of User Defined CRS not implemented"
        UnparsableWkt,         // "Unable to parse the found WKT-CRS (E)VLR"
        UnparsableGeotiff,     // "Unable to parse the found Geotiff (E)VLR(s)"
        InvalidGeotiffKey,     // "Invalid key for Geotiff data"
        GeotiffStringOrDouble  // "The CRS parser does not handle CRS's defined by Geotiff String and Double data"
    };
    Kind kind;

    bool operator==(const CrsError&) const = default;

    // The text shown to users (and inside CopcError::InvalidCrs).
    std::string message() const;
    // The variant name, for diagnostics ("NoCrsVlrs").
    std::string debug() const;
};

struct EpsgCodes {
    uint16_t horizontal = 0;
    std::optional<uint16_t> vertical;  // only when the records name one
    bool operator==(const EpsgCodes&) const = default;
};

// The WKT record wins over GeoTIFF records when both exist. Never touches files:
// the header already holds its records. Pure function; any thread.
Expected<EpsgCodes, CrsError> horizontal_and_vertical_epsg(const las::Header& header);

// Same reading on bare record lists (the COPC reader keeps its own).
Expected<EpsgCodes, CrsError> horizontal_and_vertical_epsg(const std::vector<las::Vlr>& vlrs,
                                                           const std::vector<las::Vlr>& evlrs);

}  // namespace tevo::crs
