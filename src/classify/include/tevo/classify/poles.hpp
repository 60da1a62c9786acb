// Phase 1: which points belong to the modelled poles.
#pragma once

#include <tsl/robin_set.h>

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "tevo/classify/geometry.hpp"
#include "tevo/classify/thresholds.hpp"
#include "tevo/common/hash.hpp"

namespace tevo::classify {

// Stored integer coordinates of a pole point.
struct PointKey {
    int64_t x = 0, y = 0, z = 0;
    bool operator==(const PointKey&) const = default;
};

struct PointKeyHash {
    size_t operator()(const PointKey& k) const noexcept {
        return static_cast<size_t>(
            hash::words(static_cast<uint64_t>(k.x), static_cast<uint64_t>(k.y), static_cast<uint64_t>(k.z)));
    }
};

// Its growth builds the larger table before it lets go of the old one, so
// an allocation that fails leaves the set as it was.
using PoleKeySet = tsl::robin_set<PointKey, PointKeyHash>;

struct AxisTransform {
    double scale = 1, offset = 0;
};

// Per axis round((v - offset) / scale), halves away from zero, saturated to
// int64 (NaN gives 0).
PointKey pole_point_key(const Vec3& p, const AxisTransform& tx, const AxisTransform& ty, const AxisTransform& tz);

// The pole points among the points kept inside a pole's outer rectangle: core
// points near the axis A-B, plus every elevated cluster holding a core point.
// Returns their indices into `kept`, ascending. Nothing when no kept point is
// elevated.
std::vector<uint32_t> pole_points_of_region(const std::vector<Vec3>& kept, const Vec3& a, const Vec3& b,
                                            const ClassificationThresholds& t);

}  // namespace tevo::classify

#include "tevo/classify/wires.hpp"
#include "tevo/copc/reader.hpp"

namespace tevo::classify {

// Phase 1 over every pole with two or more vertices: one box query each, then
// the region rule above. Errors: "Classification cancelled", "Failed to query
// pole region: {}", or a read failure inside a pole's points.
Expected<PoleKeySet, std::string> classify_poles(copc::CopcReader& reader, const std::vector<Polyline>& poles,
                                                 const ClassificationThresholds& t, const AxisTransform& tx,
                                                 const AxisTransform& ty, const AxisTransform& tz,
                                                 const std::string& cancel_key);

}  // namespace tevo::classify
