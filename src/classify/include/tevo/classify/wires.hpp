// Wire and crossarm segments of the model, their plan-view grid index, and the
// mapping of configured class codes onto LAS classes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tevo/classify/geometry.hpp"

namespace tevo::classify {

// A model line: vertices of (x, y, z); on input (longitude, latitude, height).
using Polyline = std::vector<std::array<double, 3>>;

struct WireSegment {
    Vec3 p0;
    Vec3 p1;
    double threshold = 0;
    uint8_t class_code = 0;
};

// One segment per pair of consecutive vertices of every polyline with at
// least two vertices, in list order.
std::vector<WireSegment> build_wire_segments(const std::vector<Polyline>& lines, uint8_t class_code, double threshold);

using CellKey = std::pair<int64_t, int64_t>;

struct CellKeyHash {
    size_t operator()(const CellKey& k) const noexcept;
};

// The plan-view box that holds every point of a file (its header's box and
// its root cube).
struct PlanBox {
    double min_x = -std::numeric_limits<double>::infinity();
    double min_y = -std::numeric_limits<double>::infinity();
    double max_x = std::numeric_limits<double>::infinity();
    double max_y = std::numeric_limits<double>::infinity();
};

// A standard map rather than an open-addressing one: it stays whole when an
// allocation fails while it grows, so the failure unwinds to the worker's
// boundary instead of corrupting the table that unwinding then destroys.
struct SegmentGrid {
    std::unordered_map<CellKey, std::vector<uint32_t>, CellKeyHash> cells;
    double cell_size = 1.0;

    // The segment indices registered in the cell of (x, y), or nullptr.
    const std::vector<uint32_t>* candidates(double x, double y) const;
    // The cell of (x, y), and the segment indices registered in a cell.
    CellKey cell_of(double x, double y) const;
    const std::vector<uint32_t>* candidates_in(const CellKey& cell) const;
};

// Registers every segment in each cell of its bounding box widened by its
// threshold in which a point can lie within the threshold of it in plan (for
// an axis-parallel segment: the whole widened box), so that a long diagonal
// span costs cells in proportion to its length. Only cells that meet
// `points`, widened by the threshold, are registered: no point lies outside
// it, so a model vertex far away costs nothing and the work is bounded by the
// file, not by the model. A cell size of 0 or less gives an empty grid of
// cell size 1; an empty or NaN box one without cells.
SegmentGrid build_segment_grid(const std::vector<WireSegment>& segments, double cell_size, const PlanBox& points);

// The LAS class written for a configured code; 12 (overlap) is refused since
// the formats written carry overlap as a flag.
std::optional<uint8_t> classification_from_code(uint8_t code);

// Rust-style saturating float to int64: NaN gives 0, out-of-range values the
// nearest limit.
int64_t saturating_i64(double v);

}  // namespace tevo::classify
