// Coordinate transformation on PROJ, driven by PROJ-style definition strings.
//
// Units: geographic coordinates are in radians on both sides of `transform`
// (x = longitude, y = latitude, whatever axis order the EPSG registry gives);
// projected ones are in the length unit of the definition (+units=us-ft gives
// US survey feet); z passes through in the system's own sense. No vertical
// datum shift is applied, and PROJ never reaches for the network.
//
// Threads: a `Projection` is a plain value (its definition and kind) and may be
// shared and copied freely. PROJ objects never cross threads: `transform` keeps
// its PROJ context and transformation objects per thread, created on first use
// of a pair of projections and reused for every later point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tevo/common/expected.hpp"

namespace tevo::crs {

struct Xyz {
    double x = 0, y = 0, z = 0;
    bool operator==(const Xyz&) const = default;
};

class Projection {
public:
    // Fails with PROJ's error text when the definition does not describe a
    // coordinate system PROJ can build.
    static Expected<Projection, std::string> create(std::string_view definition);

    // A longitude/latitude system.
    bool is_geographic() const { return geographic_; }
    const std::string& definition() const { return definition_; }

private:
    Projection() = default;
    std::string definition_;  // as given
    std::string crs_text_;    // what PROJ builds it from (+type=crs added)
    bool geographic_ = false;
    uint64_t id_ = 0;  // identifies the system in the per-thread caches

    friend Expected<Xyz, std::string> transform(const Projection&, const Projection&, double, double, double);
};

// One point from `from` into `to`. Fails with PROJ's error text (a point
// outside the projection's domain, a transformation PROJ cannot set up).
Expected<Xyz, std::string> transform(const Projection& from, const Projection& to, double x, double y, double z);

}  // namespace tevo::crs
