/*
 * Picks the pole points from the points around one pole axis and turns points into integer keys. A
 * point is core when it lies in the pole's padded plan rectangle and within pole_distance of the
 * 3D axis. Points at least min_height_above_ground above the region's lowest point are clustered
 * with DBSCAN, and every point in a cluster that holds a core point becomes a pole point too.
 */
#include <cmath>
#include <limits>

#include "tevo/classify/dbscan.hpp"
#include "tevo/classify/poles.hpp"
#include "tevo/classify/wires.hpp"

namespace tevo::classify {

// Inverts the file's scale and offset. With offset 0 and scale 0.5, x=1.25 gives 2.5, which rounds
// to 3.
PointKey pole_point_key(const Vec3& p, const AxisTransform& tx, const AxisTransform& ty, const AxisTransform& tz) {
    // std::round rounds halves away from zero.
    return PointKey{saturating_i64(std::round((p.x - tx.offset) / tx.scale)),
                    saturating_i64(std::round((p.y - ty.offset) / ty.scale)),
                    saturating_i64(std::round((p.z - tz.offset) / tz.scale))};
}

std::vector<uint32_t> pole_points_of_region(const std::vector<Vec3>& kept, const Vec3& a, const Vec3& b,
                                            const ClassificationThresholds& t) {
    const double d = t.pole_distance;
    const Quad inner = segment_rectangle(a.x, a.y, b.x, b.y, d);
    std::vector<bool> core(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        const auto& p = kept[i];
        // Both tests must hold, and the distance test is strict: a point exactly pole_distance
        // from the axis is not core.
        core[i] = point_in_quad(inner, p.x, p.y) && d > point_segment_distance(a, b, p);
    }

    // NaN heights are skipped; if every z is NaN, min_z stays at the largest double, no point
    // passes the height test below, and the result is empty.
    double min_z = std::numeric_limits<double>::max();
    for (const auto& p : kept)
        if (!std::isnan(p.z) && p.z < min_z) min_z = p.z;
    const double floor_z = min_z + t.min_height_above_ground;

    std::vector<Vec3> elevated;
    std::vector<uint32_t> elevated_index;
    for (uint32_t i = 0; i < kept.size(); ++i) {
        if (kept[i].z >= floor_z) {
            elevated.push_back(kept[i]);
            elevated_index.push_back(i);
        }
    }
    // With no elevated point, nothing is returned, core points included.
    if (elevated.empty()) return {};

    const double r = t.cluster_radius;
    // The radius is passed squared; labels below zero mark points in no cluster.
    const auto labels = dbscan_labels(elevated, r * r);
    int32_t max_label = -1;
    for (int32_t l : labels) max_label = std::max(max_label, l);
    if (max_label >= 0) {
        std::vector<bool> cluster_has_core(static_cast<size_t>(max_label) + 1, false);
        for (size_t k = 0; k < elevated.size(); ++k)
            if (labels[k] >= 0 && core[elevated_index[k]]) cluster_has_core[static_cast<size_t>(labels[k])] = true;
        for (size_t k = 0; k < elevated.size(); ++k)
            if (labels[k] >= 0 && cluster_has_core[static_cast<size_t>(labels[k])]) core[elevated_index[k]] = true;
    }

    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < kept.size(); ++i)
        if (core[i]) out.push_back(i);
    return out;
}

}  // namespace tevo::classify
