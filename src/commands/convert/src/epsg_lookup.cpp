/*
 * Resolves an EPSG code to a display name and WKT text. The crs module's definitions are asked
 * first, and only codes they lack fall back to the five vertical systems held in VerticalCrsTable.
 * wkt_name takes the name as the text between the first two double quotes of the WKT.
 * validate_epsg wraps the lookup into the JSON answer of the validate_epsg command.
 */
#include "tevo/convert/epsg_lookup.hpp"

#include <fmt/format.h>

#include "tevo/crs/epsg.hpp"

namespace tevo::convert {

const std::array<VerticalCrs, 5>& VerticalCrsTable::rows() {
    // A function-local static is built once, on the first call. It lives until the program ends,
    // so the pointers that find returns into it stay valid.
    static const std::array<VerticalCrs, 5> kRows = {{
        {3855, "EGM2008 height",
         R"wkt(VERT_CS["EGM2008 height",VERT_DATUM["EGM2008 geoid",2005,AUTHORITY["EPSG","1027"]],UNIT["metre",1,AUTHORITY["EPSG","9001"]],AXIS["Gravity-related height",UP],AUTHORITY["EPSG","3855"]])wkt"},
        {5703, "NAVD88 height",
         R"wkt(VERT_CS["NAVD88 height",VERT_DATUM["North American Vertical Datum 1988",2005,AUTHORITY["EPSG","5103"]],UNIT["metre",1,AUTHORITY["EPSG","9001"]],AXIS["Gravity-related height",UP],AUTHORITY["EPSG","5703"]])wkt"},
        {5714, "MSL height",
         R"wkt(VERT_CS["MSL height",VERT_DATUM["Mean Sea Level",2005,AUTHORITY["EPSG","5100"]],UNIT["metre",1,AUTHORITY["EPSG","9001"]],AXIS["Gravity-related height",UP],AUTHORITY["EPSG","5714"]])wkt"},
        {5866, "NGVD29 depth (ftUS)",
         R"wkt(VERT_CS["NGVD29 depth (ftUS)",VERT_DATUM["National Geodetic Vertical Datum 1929",2005,AUTHORITY["EPSG","5102"]],UNIT["US survey foot",0.304800609601219,AUTHORITY["EPSG","9003"]],AXIS["Depth",DOWN],AUTHORITY["EPSG","5866"]])wkt"},
        {6360, "NAVD88 height (ftUS)",
         R"wkt(VERT_CS["NAVD88 height (ftUS)",VERT_DATUM["North American Vertical Datum 1988",2005,AUTHORITY["EPSG","5103"]],UNIT["US survey foot",0.304800609601219,AUTHORITY["EPSG","9003"]],AXIS["Gravity-related height",UP],AUTHORITY["EPSG","6360"]])wkt"},
    }};
    return kRows;
}

// A linear scan that returns the first row with this code, or nullptr when none of the five rows
// matches.
const VerticalCrs* VerticalCrsTable::find(uint16_t code) {
    for (const auto& row : rows())
        if (row.code == code) return &row;
    return nullptr;
}

std::optional<std::string> wkt_name(std::string_view wkt) {
    // For example, `VERT_CS["MSL height",...` yields MSL height. With no quote, or with only one,
    // the result is nullopt.
    const size_t first = wkt.find('"');
    if (first == std::string_view::npos) return std::nullopt;
    const size_t second = wkt.find('"', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    return std::string(wkt.substr(first + 1, second - first - 1));
}

std::optional<CrsDefinition> lookup_crs(uint16_t code) {
    // A code known to both sources takes the crs module's definition.
    if (auto def = crs::epsg_definition(code)) {
        // When the WKT holds no quoted name, the code itself becomes the name. For example, code
        // 4326 gives "EPSG:4326".
        std::string name = wkt_name(def->wkt).value_or(fmt::format("EPSG:{}", code));
        return CrsDefinition{std::move(name), def->wkt};
    }
    if (const VerticalCrs* row = VerticalCrsTable::find(code))
        return CrsDefinition{std::string(row->name), std::string(row->wkt)};
    return std::nullopt;
}

app::Json validate_epsg(uint16_t code) {
    auto found = lookup_crs(code);
    app::Json j = app::Json::object();
    j["valid"] = found.has_value();
    j["code"] = code;
    // The answer always carries the keys valid, code and name; name is null when the code is
    // unknown.
    j["name"] = found ? app::Json(found->name) : app::Json(nullptr);
    return j;
}

}  // namespace tevo::convert
