#include "tevo/classify/dbscan.hpp"

#include <tsl/robin_map.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

#include "tevo/common/hash.hpp"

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

namespace {

// The same labels without a region query per point, through a grid of cubes
// whose diagonal is just under r, so that points sharing a cube are always
// neighbours (every distance test below is the one of dbscan_region_query):
//  - a point is a core point when it has at least `min_points` neighbours,
//    itself included (counting stops there);
//  - the seed-list walk gathers exactly the core points connected through
//    core neighbours, one connected set per cluster; a cluster starts at its
//    lowest-indexed core point, so clusters are numbered in that order;
//  - a point that is not core joins the first-numbered cluster holding a
//    core neighbour of it (that cluster's walk reaches it first), or none.
// A point with a coordinate that is not finite has no neighbour, not even
// itself. Returns nothing when the grid cannot be used (the radius is not a
// positive finite number, or cube numbers would lose exactness).
std::optional<std::vector<int32_t>> labels_by_cubes(const std::vector<Vec3>& points, double r2, size_t min_points) {
    const size_t n = points.size();
    const double side = std::sqrt(r2) / std::sqrt(3.0) * (1 - 1e-6);
    if (!(r2 > 0) || !std::isfinite(r2) || !(side > 0) || !std::isnormal(side)) return std::nullopt;
    constexpr double kExact = 1073741824.0;  // 2^30: far inside the exact range
    using Key = std::tuple<int64_t, int64_t, int64_t>;
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept {
            return static_cast<size_t>(hash::words(static_cast<uint64_t>(std::get<0>(k)),
                                                   static_cast<uint64_t>(std::get<1>(k)),
                                                   static_cast<uint64_t>(std::get<2>(k))));
        }
    };
    std::vector<Key> cube(n);
    std::vector<bool> finite(n, false);
    // A table that stays whole when its growth fails to allocate.
    tsl::robin_map<Key, std::vector<uint32_t>, KeyHash> cells;
    for (uint32_t i = 0; i < n; ++i) {
        const Vec3& p = points[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
        const double cx = std::floor(p.x / side), cy = std::floor(p.y / side), cz = std::floor(p.z / side);
        if (std::abs(cx) >= kExact || std::abs(cy) >= kExact || std::abs(cz) >= kExact) return std::nullopt;
        finite[i] = true;
        cube[i] = Key{static_cast<int64_t>(cx), static_cast<int64_t>(cy), static_cast<int64_t>(cz)};
        cells[cube[i]].push_back(i);
    }
    auto near = [&](uint32_t i, uint32_t j) {
        const double dx = points[j].x - points[i].x;
        const double dy = points[j].y - points[i].y;
        const double dz = points[j].z - points[i].z;
        return dx * dx + dy * dy + dz * dz <= r2;
    };
    // A neighbour is at most sqrt(3) / (1 - 1e-6) cubes away on each axis.
    auto for_near_cells = [&](const Key& k, bool include_own, auto&& f) {
        for (int64_t dx = -2; dx <= 2; ++dx)
            for (int64_t dy = -2; dy <= 2; ++dy)
                for (int64_t dz = -2; dz <= 2; ++dz) {
                    if (!include_own && dx == 0 && dy == 0 && dz == 0) continue;
                    auto it = cells.find(Key{std::get<0>(k) + dx, std::get<1>(k) + dy, std::get<2>(k) + dz});
                    if (it != cells.end() && !f(it->second)) return;
                }
    };

    std::vector<bool> core(n, false);
    for (uint32_t i = 0; i < n; ++i) {
        if (!finite[i]) continue;
        size_t count = cells[cube[i]].size();
        if (count < min_points) {
            for_near_cells(cube[i], false, [&](const std::vector<uint32_t>& members) {
                for (uint32_t j : members)
                    if (near(i, j) && ++count >= min_points) return false;
                return true;
            });
        }
        core[i] = count >= min_points;
    }

    // Connected core points: union-find over cubes' core members.
    std::vector<uint32_t> parent(n);
    for (uint32_t i = 0; i < n; ++i) parent[i] = i;
    auto find = [&](uint32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    auto unite = [&](uint32_t a, uint32_t b) {
        a = find(a), b = find(b);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    };
    for (const auto& [key, members] : cells) {
        uint32_t first_core = UINT32_MAX;
        for (uint32_t i : members) {
            if (!core[i]) continue;
            if (first_core == UINT32_MAX) first_core = i;
            else unite(first_core, i);  // a cube's points are all neighbours
        }
        if (first_core == UINT32_MAX) continue;
        for_near_cells(key, false, [&](const std::vector<uint32_t>& others) {
            if (find(others.front()) == find(first_core) && core[others.front()]) return true;
            for (uint32_t i : members) {
                if (!core[i]) continue;
                for (uint32_t j : others)
                    if (core[j] && near(i, j)) {
                        unite(i, j);
                        return true;
                    }
            }
            return true;
        });
    }

    std::vector<int32_t> id_of_root(n, -1);
    std::vector<int32_t> labels(n, -1);
    int32_t next_id = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (!core[i]) continue;
        const uint32_t root = find(i);
        if (id_of_root[root] < 0) id_of_root[root] = next_id++;
        labels[i] = id_of_root[root];
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (core[i] || !finite[i]) continue;
        int32_t best = -1;
        for_near_cells(cube[i], true, [&](const std::vector<uint32_t>& members) {
            for (uint32_t j : members)
                if (core[j] && (best < 0 || labels[j] < best) && near(i, j)) best = labels[j];
            return true;
        });
        labels[i] = best;
    }
    return labels;
}

}  // namespace

std::vector<int32_t> dbscan_labels(const std::vector<Vec3>& points, double r2, size_t min_points) {
    if (min_points > 0) {
        if (auto fast = labels_by_cubes(points, r2, min_points)) return std::move(*fast);
    }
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
