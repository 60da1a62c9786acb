/*
 * Helpers for testing points against line features: a padded rectangle around a plan segment, an
 * even-odd test of whether a plan point lies in such a quad, and the 3D distance from a point to a
 * segment.
 */
#include "tevo/classify/geometry.hpp"

#include <cmath>

namespace tevo::classify {

// Corners run a-end left, b-end left, b-end right, a-end right, each pushed out by e along and
// across the segment; a=(0,0), b=(10,0), e=1 gives (-1,1), (11,1), (11,-1), (-1,-1).
Quad segment_rectangle(double ax, double ay, double bx, double by, double e) {
    const double dx = bx - ax;
    const double dy = by - ay;
    const double len = std::sqrt(dx * dx + dy * dy);
    // A zero-length segment has no direction, so it gets an axis-aligned square of half side e
    // around a.
    if (len < 1e-12) {
        return {Vec2{ax - e, ay - e}, Vec2{ax + e, ay - e}, Vec2{ax + e, ay + e}, Vec2{ax - e, ay + e}};
    }
    const double ux = dx / len, uy = dy / len;
    const double nx = -uy, ny = ux;
    return {
        Vec2{ax + nx * e - ux * e, ay + ny * e - uy * e},
        Vec2{bx + nx * e + ux * e, by + ny * e + uy * e},
        Vec2{bx - nx * e + ux * e, by - ny * e + uy * e},
        Vec2{ax - nx * e - ux * e, ay - ny * e - uy * e},
    };
}

bool point_in_quad(const Quad& quad, double px, double py) {
    bool inside = false;
    size_t j = 3;
    for (size_t i = 0; i < 4; ++i) {
        const Vec2& ci = quad[i];
        const Vec2& cj = quad[j];
        // The edge counts only when it straddles the horizontal line through py; the half-open
        // comparison counts a vertex on that line once, and straddling means cj.y differs from
        // ci.y, so the division has a nonzero divisor.
        if ((py < cj.y) != (py < ci.y)) {
            const double xcross = (py - ci.y) * (cj.x - ci.x) / (cj.y - ci.y) + ci.x;
            if (px < xcross) inside = !inside;
        }
        j = i;
    }
    return inside;
}

double point_segment_distance(const Vec3& s, const Vec3& e, const Vec3& p) {
    const double dx = e.x - s.x, dy = e.y - s.y, dz = e.z - s.z;
    const double len2 = dx * dx + dy * dy + dz * dz;
    if (len2 < 1e-24) {
        const double ox = p.x - s.x, oy = p.y - s.y, oz = p.z - s.z;
        return std::sqrt(ox * ox + oy * oy + oz * oz);
    }
    // t is p's projection onto the line as a fraction of the segment, clamped to [0,1] so the
    // nearest point is an end when p lies beyond one.
    double t = ((p.x - s.x) * dx + (p.y - s.y) * dy + (p.z - s.z) * dz) / len2;
    if (t < 0) t = 0;
    if (t > 1) t = 1;
    const double cx = s.x + t * dx, cy = s.y + t * dy, cz = s.z + t * dz;
    const double ox = p.x - cx, oy = p.y - cy, oz = p.z - cz;
    return std::sqrt(ox * ox + oy * oy + oz * oz);
}

}  // namespace tevo::classify
