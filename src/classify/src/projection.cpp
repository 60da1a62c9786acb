/*
 * Sets up the transform from WGS84 longitude and latitude to the horizontal EPSG system named by
 * the LAS header, and applies it to feature polylines. Setup fails when the CRS cannot be read,
 * when the EPSG code is missing from the table, or when the target is geographic, since the
 * thresholds need a length unit. Transforming a list stops at the first vertex that fails.
 */
#include "tevo/classify/projection.hpp"

#include <fmt/format.h>

#include "tevo/crs/epsg.hpp"
#include "tevo/crs/reader.hpp"

namespace tevo::classify {

namespace {
constexpr const char* kSourceDefinition = "+proj=longlat +datum=WGS84 +no_defs";
// The value of pi/180, used to turn input degrees into the radians passed to the transform.
constexpr double kDegToRad = 0.017453292519943295;
}  // namespace

Expected<ModelProjection, std::string> set_up_model_projection(const las::Header& header) {
    auto source = crs::Projection::create(kSourceDefinition);
    if (!source) return unexpected(fmt::format("Failed to create source projection: {}", source.error()));
    auto codes = crs::horizontal_and_vertical_epsg(header);
    if (!codes) return unexpected(fmt::format("Failed to parse CRS from file: {}", codes.error().debug()));
    // Only the horizontal code picks the target; the vertical code is not used here.
    const uint16_t epsg = codes->horizontal;
    auto definition = crs::epsg_definition(epsg);
    if (!definition) return unexpected(fmt::format("EPSG:{} was not found in the EPSG definition table", epsg));
    auto target = crs::Projection::create(definition->proj);
    if (!target)
        return unexpected(fmt::format("Failed to create target projection for EPSG:{}: {}", epsg, target.error()));
    if (target->is_geographic())
        return unexpected(fmt::format(
            "EPSG:{} is a geographic coordinate system; classification needs a projected system with a length unit",
            epsg));
    return ModelProjection{std::move(*source), std::move(*target), epsg};
}

Expected<std::vector<Polyline>, std::string> transform_features(const std::vector<Polyline>& lines,
                                                                const crs::Projection& source,
                                                                const crs::Projection& target, double units_per_meter) {
    std::vector<Polyline> out;
    out.reserve(lines.size());
    for (const auto& line : lines) {
        Polyline projected;
        projected.reserve(line.size());
        for (const auto& v : line) {
            // Longitude and latitude go in as radians, and the height is scaled after the
            // transform: a z of 10 with units_per_meter of 2 becomes 20.
            auto p = crs::transform(source, target, v[0] * kDegToRad, v[1] * kDegToRad, v[2]);
            // One failing vertex fails the whole call, and no partial list is returned.
            if (!p) return unexpected(fmt::format("Projection transform failed: {}", p.error()));
            projected.push_back({p->x, p->y, p->z * units_per_meter});
        }
        out.push_back(std::move(projected));
    }
    return out;
}

}  // namespace tevo::classify
