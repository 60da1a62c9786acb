// EPSG lookup for the page and the conversion: the EPSG definition table
// first, then five built-in vertical systems the table does not serve.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tevo/app/app_handle.hpp"

namespace tevo::convert {

// The name and OGC WKT text of a coordinate system.
struct CrsDefinition {
    std::string name;
    std::string wkt;
    bool operator==(const CrsDefinition&) const = default;
};

struct VerticalCrs {
    uint16_t code;
    std::string_view name;
    std::string_view wkt;
};

// Vertical systems the EPSG definition table lacks.
struct VerticalCrsTable {
    static const std::array<VerticalCrs, 5>& rows();
    static const VerticalCrs* find(uint16_t code);
};

// The table's WKT with its name (or "EPSG:{code}" when the WKT has no quoted
// name), else a built-in vertical row, else nothing.
std::optional<CrsDefinition> lookup_crs(uint16_t code);

// The text between the first two double quotes, or nothing.
std::optional<std::string> wkt_name(std::string_view wkt);

// The answer of `validate_epsg`: {"valid","code","name"}.
app::Json validate_epsg(uint16_t code);

}  // namespace tevo::convert
