// Phase 2: the streaming classifier between the COPC point iterator and the
// shuffle buffer in front of the writer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tevo/app/app_handle.hpp"
#include "tevo/classify/poles.hpp"
#include "tevo/classify/wires.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/pipeline/shuffle_buffer.hpp"

namespace tevo::classify {

// What the run reads back once the writer has released the classifier.
struct ClassifierOutcome {
    uint64_t count = 0;
    uint64_t pole_hits = 0;
    uint64_t wire_hits = 0;
    // A read failure ends the stream early; the run must then fail.
    std::optional<std::string> read_error;
};

class PointClassifier final : public pipeline::RecordSource {
public:
    PointClassifier(app::AppHandlePtr app, std::string file, std::vector<WireSegment> segments, PoleKeySet pole_keys,
                    SegmentGrid grid, uint64_t total, AxisTransform tx, AxisTransform ty, AxisTransform tz,
                    uint8_t pole_class, copc::CopcPointIterator points, std::shared_ptr<ClassifierOutcome> outcome);

    // The next classified point; End when the iterator is exhausted.
    bool next(las::Point& out);
    pipeline::Pull pull(las::Point& out) override { return next(out) ? pipeline::Pull::Point : pipeline::Pull::End; }

    static uint64_t progress_interval_for(uint64_t total);

private:
    void classify(las::Point& p);

    app::AppHandlePtr app_;
    std::string file_;
    std::vector<WireSegment> segments_;
    std::vector<Quad> quads_;  // segment_rectangle of each segment, computed once
    PoleKeySet pole_keys_;
    // One bit per hashed block of plan-view keys that holds a pole key: most
    // points are far from every pole, and a clear bit spares them the set.
    std::vector<uint64_t> pole_blocks_;
    bool maybe_pole_block(int64_t kx, int64_t ky) const;
    SegmentGrid grid_;
    // The last cell looked up: points come node by node, mostly from the
    // cell of the point before.
    CellKey last_cell_{};
    const std::vector<uint32_t>* last_candidates_ = nullptr;
    bool have_last_cell_ = false;
    uint64_t count_ = 0;
    uint64_t progress_interval_;
    uint64_t total_;
    AxisTransform tx_, ty_, tz_;
    uint8_t pole_class_;
    copc::CopcPointIterator points_;
    std::shared_ptr<ClassifierOutcome> outcome_;
    bool ended_ = false;
};

}  // namespace tevo::classify
