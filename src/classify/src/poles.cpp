#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <span>

#include "tevo/classify/poles.hpp"
#include "tevo/pipeline/cancel_flags.hpp"

namespace tevo::classify {

namespace {
double nan_min(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double nan_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

// The query box of a pole with axis A-B: the axis's extent padded by e.
copc::Bounds pole_box(const Vec3& a, const Vec3& b, double e) {
    copc::Bounds box;
    box.min = {nan_min(a.x, b.x) - e, nan_min(a.y, b.y) - e, nan_min(a.z, b.z) - e};
    box.max = {nan_max(a.x, b.x) + e, nan_max(a.y, b.y) + e, nan_max(a.z, b.z) + e};
    return box;
}

Vec3 vertex(const Polyline& pole, size_t i) { return Vec3{pole[i][0], pole[i][1], pole[i][2]}; }

// Tells the reader which nodes the pole queries will read, in order, so that
// it decodes them ahead and keeps those that later poles read again. The
// queries made here only select nodes; the first one that fails ends the
// plan, and the pole loop meets the same failure at the same pole.
void plan_pole_reads(copc::CopcReader& reader, std::span<const Polyline> poles, double e) {
    std::vector<copc::Entry> reads;
    for (const auto& pole : poles) {
        if (pole.size() < 2) continue;
        auto it = reader.query_points(copc::LodSelection::all(),
                                      copc::BoundsSelection::within(pole_box(vertex(pole, 0), vertex(pole, 1), e)));
        if (!it) break;
        const auto& nodes = it->nodes();
        for (auto n = nodes.rbegin(); n != nodes.rend(); ++n) reads.push_back(n->entry);
    }
    reader.plan_node_reads(std::move(reads));
}
}  // namespace

Expected<PoleKeySet, std::string> classify_poles(copc::CopcReader& reader, const std::vector<Polyline>& poles,
                                                 const ClassificationThresholds& t, const AxisTransform& tx,
                                                 const AxisTransform& ty, const AxisTransform& tz,
                                                 const std::string& cancel_key) {
    PoleKeySet keys;
    const double e = t.pole_search_padding;
    bool planned = false;
    for (size_t i = 0; i < poles.size(); ++i) {
        const Polyline& pole = poles[i];
        if (pipeline::is_classification_cancelled(cancel_key))
            return unexpected(std::string("Classification cancelled"));
        if (pole.size() < 2) continue;
        if (!planned) {
            plan_pole_reads(reader, std::span(poles).subspan(i), e);
            planned = true;
        }
        const Vec3 a = vertex(pole, 0);
        const Vec3 b = vertex(pole, 1);
        auto it = reader.query_points(copc::LodSelection::all(), copc::BoundsSelection::within(pole_box(a, b, e)));
        if (!it)
            return unexpected(fmt::format("Failed to query pole region: {}", copc::describe_copc_error(it.error())));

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
