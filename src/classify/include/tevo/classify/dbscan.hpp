// Density clustering of one pole region's elevated points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tevo/classify/geometry.hpp"

namespace tevo::classify {

// Every index j (ascending, i included) whose point lies within the radius of
// point i: squared distance <= r2; a NaN distance never qualifies.
std::vector<uint32_t> dbscan_region_query(const std::vector<Vec3>& points, uint32_t i, double r2);

// Cluster labels (-1: none) by DBSCAN with a minimum of `min_points`
// neighbours counting the point itself.
std::vector<int32_t> dbscan_labels(const std::vector<Vec3>& points, double r2, size_t min_points = 3);

}  // namespace tevo::classify
