// Plan-view rectangles around model segments and 3-D point-to-segment
// distance: the two tests behind both pole and wire classification.
#pragma once

#include <array>

namespace tevo::classify {

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

struct Vec2 {
    double x = 0, y = 0;
};

// Corners c0..c3; the ring closes from c3 back to c0.
using Quad = std::array<Vec2, 4>;

// The rectangle around A-B in x-y, widened by e on both sides and extended by
// e past both ends; an axis shorter than 1e-12 gives the square of side 2e
// around A.
Quad segment_rectangle(double ax, double ay, double bx, double by, double e);

// Even-odd crossing test: lower and left edges belong to the quad, upper and
// right edges do not.
bool point_in_quad(const Quad& quad, double px, double py);

// Euclidean distance from P to the closed segment S-E.
double point_segment_distance(const Vec3& s, const Vec3& e, const Vec3& p);

}  // namespace tevo::classify
