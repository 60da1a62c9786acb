// The first pass of a conversion: the bounds of the readable records, as
// stored or as reprojected.
#include <cmath>
#include <limits>

#include "conversion_internal.hpp"
#include "tevo/common/bytes.hpp"

namespace tevo::convert {

using namespace detail;

namespace {

// The bounds start at +kLargest for minima and -kLargest for maxima, so the first finite
// coordinate replaces both.
constexpr double kLargest = std::numeric_limits<double>::max();

}  // namespace

BoundsScan::BoundsScan()
    : min_x(kLargest), min_y(kLargest), min_z(kLargest), max_x(-kLargest), max_y(-kLargest), max_z(-kLargest) {}

// A reprojected scan tracks only the minima, starting from the same sentinel.
ReprojectedScan::ReprojectedScan() : min_x(kLargest), min_y(kLargest), min_z(kLargest) {}

// Progress is reported every one percent of the records, but never more often than every 1000. For
// example, 50,000 records give a step of 1000, and 1,000,000 records give 10,000.
uint64_t pass_step(uint64_t total) { return std::max<uint64_t>(total / 100, 1000); }

Expected<BoundsScan, std::string> scan_bounds(pipeline::RecordSource& source, const ConversionJob& job,
                                              uint64_t total) {
    BoundsScan scan;
    PassProgress progress(total);
    // Only the coordinates count: from stored records they are read straight
    // out of the record, as the reader would give them, without the rest of
    // the point.
    const las::Header* header = source.record_header();
    auto pull = [&](las::Point& p) {
        // Without a record header, the source hands out whole points.
        if (header == nullptr) return source.pull(p);
        const uint8_t* record = nullptr;
        const pipeline::Pull got = source.pull_record(record);
        // The record pointer is read only for a Point; Error and End pass through unchanged and
        // leave p untouched.
        if (got == pipeline::Pull::Point) {
            const las::Transforms& t = header->transforms;
            // The stored integers at byte offsets 0, 4 and 8 are scaled by the header's per-axis
            // transforms.
            p.x = t.x.direct(bytes::load<int32_t>(record));
            p.y = t.y.direct(bytes::load<int32_t>(record + 4));
            p.z = t.z.direct(bytes::load<int32_t>(record + 8));
        }
        return got;
    };
    las::Point p;
    auto done = run_pass(job, p, pull, [&](const las::Point& q) -> Status {
        // The count includes points whose coordinates are NaN, even though those never move the
        // bounds.
        ++scan.count;
        // fmin/fmax ignore a NaN operand, so NaN coordinates never enter the bounds.
        scan.min_x = std::fmin(scan.min_x, q.x);
        scan.min_y = std::fmin(scan.min_y, q.y);
        scan.min_z = std::fmin(scan.min_z, q.z);
        scan.max_x = std::fmax(scan.max_x, q.x);
        scan.max_y = std::fmax(scan.max_y, q.y);
        scan.max_z = std::fmax(scan.max_z, q.z);
        if (progress.due(scan.count))
            emit_converting(job, steps::kScan.at(scan.count, total), scan.count, total, "Scanning bounds...");
        return {};
    });
    // A failed pass returns only its error, and the partial bounds are dropped.
    if (!done) return unexpected(std::move(done).error());
    return scan;
}

Expected<ReprojectedScan, std::string> scan_reprojected_bounds(pipeline::RecordSource& source, const ConversionJob& job,
                                                               uint64_t total, const crs::Projection& from,
                                                               const crs::Projection& to) {
    ReprojectedScan scan;
    PassProgress progress(total);
    las::Point p;
    auto pull = [&](las::Point& q) { return source.pull(q); };
    auto done = run_pass(job, p, pull, [&](const las::Point& q) -> Status {
        // A point that fails to transform is counted in failed and leaves the minima unchanged.
        if (auto moved = transform_point(from, to, q.x, q.y, q.z)) {
            ++scan.valid;
            scan.min_x = std::fmin(scan.min_x, moved->x);
            scan.min_y = std::fmin(scan.min_y, moved->y);
            scan.min_z = std::fmin(scan.min_z, moved->z);
        } else {
            ++scan.failed;
        }
        // Progress counts both outcomes, so it still advances when every transform fails.
        const uint64_t n = scan.valid + scan.failed;
        if (progress.due(n))
            emit_converting(job, steps::kScan.at(n, total), n, total, "Scanning reprojected bounds...");
        return {};
    });
    if (!done) return unexpected(std::move(done).error());
    return scan;
}

// The scanned extremes must lie inside the header box, widened by the tolerance on every side. An
// empty scan always agrees, because its sentinel minima and maxima pass every comparison.
bool bounds_agree(const BoundsScan& scan, const las::Header& header) {
    const auto& b = header.bounds;
    const double t = kHeaderBoundTolerance;
    return scan.min_x >= b.min.x - t && scan.min_y >= b.min.y - t && scan.min_z >= b.min.z - t &&
           scan.max_x <= b.max.x + t && scan.max_y <= b.max.y + t && scan.max_z <= b.max.z + t;
}

las::Bounds enclosing_box(const las::Header& header, const BoundsScan& scan) {
    las::Bounds box = header.bounds;
    // The sentinels of an empty scan must never reach grow, so an empty scan returns the header
    // bounds unchanged.
    if (scan.count == 0) return box;
    box.grow(scan.min_x, scan.min_y, scan.min_z);
    box.grow(scan.max_x, scan.max_y, scan.max_z);
    return box;
}

}  // namespace tevo::convert
