#include "tevo/classify/dbscan.hpp"

#include <algorithm>

namespace tevo::classify {

std::vector<uint32_t> dbscan_region_query(const std::vector<Vec3>& points, uint32_t i, double r2) {
    std::vector<uint32_t> out;
    const Vec3& p = points[i];
    for (uint32_t j = 0; j < points.size(); ++j) {
        const double dx = points[j].x - p.x;
        const double dy = points[j].y - p.y;
        const double dz = points[j].z - p.z;
        const double d2 = dx * dx + dy * dy + dz * dz;
        if (d2 <= r2) out.push_back(j);
    }
    return out;
}

std::vector<int32_t> dbscan_labels(const std::vector<Vec3>& points, double r2, size_t min_points) {
    const size_t n = points.size();
    std::vector<int32_t> labels(n, -1);
    std::vector<bool> visited(n, false);
    // Membership of the current seed list, so that "not yet contained" costs
    // O(1) instead of a linear search; the outcome is the same.
    std::vector<int32_t> in_seeds(n, -1);
    int32_t cluster = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (visited[i]) continue;
        visited[i] = true;
        std::vector<uint32_t> seeds = dbscan_region_query(points, i, r2);
        if (seeds.size() < min_points) continue;
        labels[i] = cluster;
        for (uint32_t s : seeds) in_seeds[s] = cluster;
        for (size_t pos = 0; pos < seeds.size(); ++pos) {
            const uint32_t q = seeds[pos];
            if (!visited[q]) {
                visited[q] = true;
                auto more = dbscan_region_query(points, q, r2);
                if (more.size() >= min_points) {
                    for (uint32_t m : more) {
                        if (in_seeds[m] != cluster) {
                            in_seeds[m] = cluster;
                            seeds.push_back(m);
                        }
                    }
                }
            }
            if (labels[q] == -1) labels[q] = cluster;
        }
        ++cluster;
    }
    return labels;
}

}  // namespace tevo::classify
