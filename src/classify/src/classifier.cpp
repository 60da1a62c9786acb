/*
 * Pulls points one at a time from a COPC iterator, classifies each one in place, and hands it to
 * the writer through pull. A point whose integer key is in the pole key set takes the pole class;
 * the hash lookup runs only when a block bitset says the key may be present. Next, the wire
 * segments registered in the point's grid cell are tested, first with a plan rectangle and then
 * with the 3-D distance. The first segment that matches sets the class, overriding a pole class.
 * Counts and any read error go to the shared ClassifierOutcome, and progress goes out as events
 * and stderr lines.
 */
#include "tevo/classify/classifier.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "tevo/classify/progress.hpp"
#include "tevo/pipeline/progress.hpp"

namespace tevo::classify {

namespace {
// An arithmetic shift floors negative keys too, so blocks tile the key plane without a doubled
// block at zero.
constexpr unsigned kBlockShift = 9;  // keys per block side: 512
// 65536 bits, stored as 1024 words.
constexpr size_t kBlockBits = size_t{1} << 16;

size_t block_bit(int64_t kx, int64_t ky) {
    const uint64_t bx = static_cast<uint64_t>(kx >> kBlockShift), by = static_cast<uint64_t>(ky >> kBlockShift);
    // The top 16 bits of the mixed value pick the bit. Different blocks can share a bit, so a set
    // bit means "maybe" and a clear bit means "no pole key here".
    return static_cast<size_t>(((bx * 0x9E3779B97F4A7C15ull) ^ (by * 0xC2B2AE3D27D4EB4Full)) >> 48);
}

// This must form keys exactly as pole_point_key does: std::round rounds halves away from zero.
// With scale 1 and offset 0, 2.5 gives 3 and -2.5 gives -3.
int64_t key_component(double v, const AxisTransform& t) { return saturating_i64(std::round((v - t.offset) / t.scale)); }
}  // namespace

bool PointClassifier::maybe_pole_block(int64_t kx, int64_t ky) const {
    const size_t bit = block_bit(kx, ky);
    return (pole_blocks_[bit / 64] >> (bit % 64)) & 1;
}

// Example: a total of 10,000,000 gives 100,000, a total of 1,000,000 gives 50,000, and a total of
// 20,000 gives 20,000. A total of 0 gives 0, which the constructor raises to 1 to avoid a modulo
// by zero.
uint64_t PointClassifier::progress_interval_for(uint64_t total) {
    return std::min(std::max<uint64_t>(total / 100, 50000), total);
}

PointClassifier::PointClassifier(app::AppHandlePtr app, std::string file, std::vector<WireSegment> segments,
                                 PoleKeySet pole_keys, SegmentGrid grid, uint64_t total, AxisTransform tx,
                                 AxisTransform ty, AxisTransform tz, uint8_t pole_class, copc::CopcPointIterator points,
                                 std::shared_ptr<ClassifierOutcome> outcome)
    : app_(std::move(app)),
      file_(std::move(file)),
      segments_(std::move(segments)),
      pole_keys_(std::move(pole_keys)),
      grid_(std::move(grid)),
      progress_interval_(std::max<uint64_t>(progress_interval_for(total), 1)),
      total_(total),
      tx_(tx),
      ty_(ty),
      tz_(tz),
      pole_class_(pole_class),
      points_(std::move(points)),
      outcome_(std::move(outcome)) {
    // The rectangle of a segment depends on the segment alone; computing it
    // per point would repeat a square root for every candidate.
    pole_blocks_.assign(kBlockBits / 64, 0);
    // Each pole key marks the block of its x and y keys.
    for (const PointKey& k : pole_keys_) {
        const size_t bit = block_bit(k.x, k.y);
        pole_blocks_[bit / 64] |= uint64_t{1} << (bit % 64);
    }
    // quads_ shares its indices with segments_.
    quads_.reserve(segments_.size());
    for (const auto& s : segments_) quads_.push_back(segment_rectangle(s.p0.x, s.p0.y, s.p1.x, s.p1.y, s.threshold));
}

bool PointClassifier::next(las::Point& out) {
    // ended_ latches, so the iterator is never called again after its end or an error.
    if (ended_) return false;
    auto got = points_.next(out);
    if (!got) {
        // A read failure ends the stream like exhaustion does; only outcome_ tells the run that it
        // failed.
        outcome_->read_error = copc::describe_copc_error(got.error());
        ended_ = true;
        return false;
    }
    if (!*got) {
        ended_ = true;
        return false;
    }
    ++count_;
    outcome_->count = count_;
    if (count_ % progress_interval_ == 0 || count_ == total_) {
        emit_classification_progress(
            *app_, file_, pipeline::progress_percent(count_, total_, 25, 70, 95), "classifying",
            fmt::format("Classifying & writing: {:.1f}M / {:.1f}M points", static_cast<double>(count_) / 1000000.0,
                        static_cast<double>(total_) / 1000000.0));
    }
    if (count_ == 1)
        std::fprintf(
            stderr, "%s",
            fmt::format("[classify] First point coords: ({:.2f}, {:.2f}, {:.2f})\n", out.x, out.y, out.z).c_str());
    classify(out);
    // The summary appears only when the count reaches the expected total, not when the stream ends
    // short.
    if (count_ == total_)
        std::fprintf(stderr, "[classify] Phase 2 complete: %llu pole hits, %llu wire hits out of %llu total points\n",
                     static_cast<unsigned long long>(outcome_->pole_hits),
                     static_cast<unsigned long long>(outcome_->wire_hits), static_cast<unsigned long long>(total_));
    return true;
}

void PointClassifier::classify(las::Point& p) {
    // The key's x and y as pole_point_key forms them; z only when needed.
    const int64_t kx = pole_keys_.empty() ? 0 : key_component(p.x, tx_);
    const int64_t ky = pole_keys_.empty() ? 0 : key_component(p.y, ty_);
    // The z key is computed only after the cheap bitset test passes.
    if (!pole_keys_.empty() && maybe_pole_block(kx, ky) &&
        pole_keys_.contains(PointKey{kx, ky, key_component(p.z, tz_)})) {
        // A code that classification_from_code refuses writes class 0.
        p.classification = classification_from_code(pole_class_).value_or(0);
        const uint64_t hits = ++outcome_->pole_hits;
        if (hits <= 3)
            std::fprintf(
                stderr, "%s",
                fmt::format("[classify] Pole hit #{}: ({:.2f}, {:.2f}, {:.2f})\n", hits, p.x, p.y, p.z).c_str());
    }
    // Wires are tested after poles, so a wire hit overwrites a pole class.
    if (grid_.cells.empty()) return;
    const CellKey cell = grid_.cell_of(p.x, p.y);
    // Both the cell and its candidate list, including a null one, are cached. Consecutive points
    // in the same cell skip the map lookup.
    if (!have_last_cell_ || cell != last_cell_) {
        last_cell_ = cell;
        last_candidates_ = grid_.candidates_in(cell);
        have_last_cell_ = true;
    }
    const auto* candidates = last_candidates_;
    if (candidates == nullptr) return;
    const Vec3 point{p.x, p.y, p.z};
    for (uint32_t i : *candidates) {
        const auto& s = segments_[i];
        // The plan rectangle rejects most candidates before the costlier 3-D distance is computed.
        if (!point_in_quad(quads_[i], p.x, p.y)) continue;
        // The test is written negated so that a NaN distance, or one equal to the threshold, does
        // not match.
        if (!(s.threshold > point_segment_distance(s.p0, s.p1, point))) continue;
        p.classification = classification_from_code(s.class_code).value_or(0);
        const uint64_t hits = ++outcome_->wire_hits;
        if (hits <= 3)
            std::fprintf(stderr, "%s",
                         fmt::format("[classify] Wire hit #{} (class {}): ({:.2f}, {:.2f}, {:.2f})\n", hits,
                                     s.class_code, p.x, p.y, p.z)
                             .c_str());
        // The first matching segment in the candidate order decides the class.
        return;
    }
}

}  // namespace tevo::classify
