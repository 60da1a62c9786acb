#include "tevo/classify/wires.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tevo/common/hash.hpp"

namespace tevo::classify {

int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    // 2^63 is exactly representable; everything at or above it saturates.
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

std::vector<WireSegment> build_wire_segments(const std::vector<Polyline>& lines, uint8_t class_code, double threshold) {
    std::vector<WireSegment> out;
    for (const auto& line : lines) {
        if (line.size() < 2) continue;
        for (size_t i = 0; i + 1 < line.size(); ++i) {
            const auto& a = line[i];
            const auto& b = line[i + 1];
            out.push_back(WireSegment{Vec3{a[0], a[1], a[2]}, Vec3{b[0], b[1], b[2]}, threshold, class_code});
        }
    }
    return out;
}

namespace {
// min/max that ignore a NaN operand in favour of the other.
double nan_min(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}
double nan_max(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}
}  // namespace

namespace {

// The rows of column `cx` in which a point can lie within `t` (in plan) of the
// segment: the segment's y over the part of it whose x falls in the column
// widened by t, widened by t, plus one row either way against rounding.
// Registering only these rows keeps a long diagonal span linear in its length
// instead of filling the square block of its bounding box; a point outside
// them cannot be captured (capture needs a 3-D, hence plan, distance below t),
// so every point meets the same segments in the same order as with the whole
// block.
std::pair<int64_t, int64_t> rows_near(const WireSegment& s, int64_t cx, double c, int64_t cy0, int64_t cy1) {
    const double t = s.threshold;
    const double dx = s.p1.x - s.p0.x, dy = s.p1.y - s.p0.y;
    double y_lo = std::min(s.p0.y, s.p1.y), y_hi = std::max(s.p0.y, s.p1.y);
    if (std::abs(dx) > 1e-9 * c) {
        const double x_lo = static_cast<double>(cx) * c - t, x_hi = static_cast<double>(cx + 1) * c + t;
        double u0 = (x_lo - s.p0.x) / dx, u1 = (x_hi - s.p0.x) / dx;
        if (u0 > u1) std::swap(u0, u1);
        u0 = std::clamp(u0, 0.0, 1.0);
        u1 = std::clamp(u1, 0.0, 1.0);
        const double ya = s.p0.y + u0 * dy, yb = s.p0.y + u1 * dy;
        y_lo = std::min(ya, yb);
        y_hi = std::max(ya, yb);
    }
    const double lo = std::floor((y_lo - t) / c) - 1, hi = std::floor((y_hi + t) / c) + 1;
    if (!std::isfinite(lo) || !std::isfinite(hi)) return {cy0, cy1};
    return {std::max(cy0, saturating_i64(lo)), std::min(cy1, saturating_i64(hi))};
}

bool ends_finite(const WireSegment& s) {
    return std::isfinite(s.p0.x) && std::isfinite(s.p0.y) && std::isfinite(s.p1.x) && std::isfinite(s.p1.y);
}

}  // namespace

size_t CellKeyHash::operator()(const CellKey& k) const noexcept {
    return static_cast<size_t>(hash::words(static_cast<uint64_t>(k.first), static_cast<uint64_t>(k.second)));
}

SegmentGrid build_segment_grid(const std::vector<WireSegment>& segments, double cell_size, const PlanBox& points) {
    SegmentGrid grid;
    if (cell_size <= 0) return grid;  // empty, cell size 1
    grid.cell_size = cell_size;
    if (!(points.min_x <= points.max_x) || !(points.min_y <= points.max_y)) return grid;
    const auto cell = [cell_size](double v) { return saturating_i64(std::floor(v / cell_size)); };
    for (uint32_t i = 0; i < segments.size(); ++i) {
        const auto& s = segments[i];
        // An end that is not finite (a vertex the projection could not
        // place) makes every distance to the segment NaN: it captures no
        // point, and registering it would fill the whole box.
        if (!ends_finite(s)) continue;
        const double t = s.threshold;
        const double min_x = nan_min(s.p0.x, s.p1.x), max_x = nan_max(s.p0.x, s.p1.x);
        const double min_y = nan_min(s.p0.y, s.p1.y), max_y = nan_max(s.p0.y, s.p1.y);
        // The segment's widened box, cut to the cells where points can be.
        const int64_t cx0 = std::max(cell(min_x - t), cell(points.min_x - t));
        const int64_t cx1 = std::min(cell(max_x + t), cell(points.max_x + t));
        const int64_t cy0 = std::max(cell(min_y - t), cell(points.min_y - t));
        const int64_t cy1 = std::min(cell(max_y + t), cell(points.max_y + t));
        const bool narrow = std::isfinite(t);
        for (int64_t cx = cx0; cx <= cx1; ++cx) {
            const auto [lo, hi] = narrow ? rows_near(s, cx, cell_size, cy0, cy1) : std::pair{cy0, cy1};
            for (int64_t cy = lo; cy <= hi; ++cy) {
                grid.cells[CellKey{cx, cy}].push_back(i);
                if (cy == std::numeric_limits<int64_t>::max()) break;
            }
            if (cx == std::numeric_limits<int64_t>::max()) break;
        }
    }
    return grid;
}

CellKey SegmentGrid::cell_of(double x, double y) const {
    return CellKey{saturating_i64(std::floor(x / cell_size)), saturating_i64(std::floor(y / cell_size))};
}

const std::vector<uint32_t>* SegmentGrid::candidates_in(const CellKey& cell) const {
    auto it = cells.find(cell);
    return it == cells.end() ? nullptr : &it->second;
}

const std::vector<uint32_t>* SegmentGrid::candidates(double x, double y) const {
    if (cells.empty()) return nullptr;
    return candidates_in(cell_of(x, y));
}

std::optional<uint8_t> classification_from_code(uint8_t code) {
    if (code == 12) return std::nullopt;
    return code;
}

}  // namespace tevo::classify
