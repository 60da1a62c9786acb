#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "tevo/classify/poles.hpp"
#include "tevo/convert/cancel_flags.hpp"

namespace tevo::classify {

namespace {
double nan_min(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double nan_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }
}  // namespace

Expected<PoleKeySet, std::string> classify_poles(copc::CopcReader& reader, const std::vector<Polyline>& poles,
                                                 const ClassificationThresholds& t, const AxisTransform& tx,
                                                 const AxisTransform& ty, const AxisTransform& tz,
                                                 const std::string& cancel_key) {
    PoleKeySet keys;
    const double e = t.pole_search_padding;
    for (const auto& pole : poles) {
        if (convert::is_classification_cancelled(cancel_key)) return unexpected(std::string("Classification cancelled"));
        if (pole.size() < 2) continue;
        const Vec3 a{pole[0][0], pole[0][1], pole[0][2]};
        const Vec3 b{pole[1][0], pole[1][1], pole[1][2]};

        copc::Bounds box;
        box.min = {nan_min(a.x, b.x) - e, nan_min(a.y, b.y) - e, nan_min(a.z, b.z) - e};
        box.max = {nan_max(a.x, b.x) + e, nan_max(a.y, b.y) + e, nan_max(a.z, b.z) + e};
        auto it = reader.query_points(copc::LodSelection::all(), copc::BoundsSelection::within(box));
        if (!it) return unexpected(fmt::format("Failed to query pole region: {}", copc::describe_copc_error(it.error())));

        const Quad outer = segment_rectangle(a.x, a.y, b.x, b.y, e);
        std::vector<Vec3> kept;
        uint64_t yielded = 0;
        las::Point p;
        for (;;) {
            auto got = it->next(p);
            if (!got)
                return unexpected(
                    fmt::format("Failed to read pole region points: {}", copc::describe_copc_error(got.error())));
            if (!*got) break;
            ++yielded;
            if (point_in_quad(outer, p.x, p.y)) kept.push_back(Vec3{p.x, p.y, p.z});
        }
        std::fprintf(stderr, "[poles] Pole bbox query returned %llu points, %zu inside polygon\n",
                     static_cast<unsigned long long>(yielded), kept.size());
        if (kept.empty()) continue;
        for (uint32_t i : pole_points_of_region(kept, a, b, t)) keys.insert(pole_point_key(kept[i], tx, ty, tz));
    }
    return keys;
}

}  // namespace tevo::classify
