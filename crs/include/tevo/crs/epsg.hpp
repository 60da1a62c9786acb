// The EPSG definition table, served from PROJ's database (proj.db): for a code,
// a PROJ-style definition string and a single-line OGC WKT 1 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tevo::crs {

struct EpsgDefinition {
    // As `projinfo -o PROJ` prints it (the PROJ.4 form, datum shifts as
    // +towgs84), e.g.
    // "+proj=utm +zone=10 +datum=WGS84 +units=m +no_defs +type=crs".
    std::string proj;
    // OGC WKT 1 on one line; the system's name sits between its first two
    // double quotes (PROJCS["WGS 84 / UTM zone 10N",...).
    std::string wkt;
};

// Nothing for codes PROJ lacks, and for vertical, compound, geocentric and
// engineering systems: only geographic 2D and projected systems with a WKT 1
// form are served. Geographic 3D systems (4979) have no WKT 1 form and so are
// absent; their 2D counterparts (4326) serve instead.
// Thread-safe; answers are cached for the life of the process.
std::optional<EpsgDefinition> epsg_definition(uint16_t code);

}  // namespace tevo::crs
