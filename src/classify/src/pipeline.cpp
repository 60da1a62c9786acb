/*
 * Runs a whole classification. It checks and claims the output, opens the COPC input, and projects
 * the feature polylines from geographic coordinates into the file's CRS. Phase 1 then queries the
 * points around each pole and collects the integer keys of pole points. Phase 2 indexes wire and
 * crossarm segments in a grid, streams every point through a PointClassifier and a shuffle buffer
 * into a COPC writer, and commits the output. The input's identity is pinned after the first open
 * and checked again before the second read and after writing, so both phases see the same file.
 */
#include "tevo/classify/pipeline.hpp"

#include <fmt/format.h>

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <thread>

#include "tevo/classify/classifier.hpp"
#include "tevo/classify/poles.hpp"
#include "tevo/classify/progress.hpp"
#include "tevo/classify/projection.hpp"
#include "tevo/classify/thresholds.hpp"
#include "tevo/common/numfmt.hpp"
#include "tevo/pipeline/cancel_flags.hpp"
#include "tevo/pipeline/copc_write.hpp"
#include "tevo/pipeline/files.hpp"
#include "tevo/pipeline/input_identity.hpp"

namespace tevo::classify {

namespace {

constexpr const char* kCancelled = "Classification cancelled";
constexpr const char* kOutputIsInput = "Output path names the input file: {}";
// The input was replaced or written to between the phases: Phase 2 would
// classify another file than the one Phase 1 read.
constexpr const char* kInputChanged = "Input file changed during classification: {}";

// Each call writes one whole line to stderr.
void diag(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// [[a, b, c], [d, e, f]] with every number in the diagnostic form.
std::string debug_vertices(const Polyline& line) {
    std::string out = "[";
    for (size_t i = 0; i < line.size(); ++i) {
        if (i) out += ", ";
        out +=
            "[" + numfmt::debug(line[i][0]) + ", " + numfmt::debug(line[i][1]) + ", " + numfmt::debug(line[i][2]) + "]";
    }
    return out + "]";
}

// Two decimals keep the diagnostic line short, unlike debug_vertices, which uses the full
// diagnostic form.
std::vector<std::string> format_vertices(const Polyline& line) {
    std::vector<std::string> out;
    for (const auto& v : line) out.push_back(fmt::format("({:.2f}, {:.2f}, {:.2f})", v[0], v[1], v[2]));
    return out;
}

// Each text is wrapped in double quotes as it stands.
std::string debug_texts(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + texts[i] + "\"";
    }
    return out + "]";
}

// Decoded node records kept for Phase 1.
constexpr uint64_t kPoleNodeCacheBytes = uint64_t{256} << 20;

// Threads that decode nodes ahead of the point stream: the cores this
// process may use, leaving one to the stream itself.
unsigned decode_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned n = 0;
    // The affinity mask counts only the cores this process may run on; hardware_concurrency is
    // used only when that count is unavailable or zero.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    // Clamping to [2, 8] and then subtracting one gives 1 to 7 threads: 16 allowed cores give 7,
    // and a single core gives 1.
    return std::clamp(n, 2u, 8u) - 1;
}

double largest_threshold(const ClassificationThresholds& t) {
    // NaN thresholds are skipped; the result is NaN only when all three are NaN. For example, 0.5,
    // NaN and 1.2 give 1.2.
    double m = std::numeric_limits<double>::quiet_NaN();
    for (double v : {t.crossarm_distance, t.wire_distance, t.guy_wire_distance}) {
        if (std::isnan(v)) continue;
        if (std::isnan(m) || v > m) m = v;
    }
    return m;
}

// Where the points of the file can lie: its header's box, which other
// writers may draw tighter than their points, and its root cube, which holds
// every node and so every point of a well-formed file.
copc::Bounds points_box(const las::Header& header, const copc::CopcInfo& info) {
    copc::Bounds box = header.bounds;
    const copc::RootCube cube{info.center_x, info.center_y, info.center_z, info.halfsize};
    const copc::Bounds c = cube.bounds();
    // A cube with any non-finite corner is ignored, and the header box is returned unchanged.
    for (double v : {c.min.x, c.min.y, c.min.z, c.max.x, c.max.y, c.max.z})
        if (!std::isfinite(v)) return box;
    box.grow(c.min.x, c.min.y, c.min.z);
    box.grow(c.max.x, c.max.y, c.max.z);
    return box;
}

}  // namespace

Expected<std::string, std::string> run_classification(const app::AppHandlePtr& app, ClassifyInput input,
                                                      const std::string& cancel_key) {
    const std::string& file = input.input_path;
    // Every progress event names the input file; the status defaults to "classifying" and only the
    // final event passes "done".
    auto event = [&](uint32_t percent, std::string message, const char* status = "classifying") {
        emit_classification_progress(*app, file, percent, status, std::move(message));
    };

    struct stat meta {};
    // Existence is checked up front so that a missing file fails before the output is claimed.
    if (::stat(file.c_str(), &meta) != 0) return unexpected(fmt::format("Input file not found: {}", file));
    // The output replaces the file at its path once written: never the input,
    // however the two paths are spelled.
    if (pipeline::same_existing_file(file, input.output_path))
        return unexpected(fmt::format(kOutputIsInput, input.output_path));
    // The claim is held in claim for the rest of the run; if another run holds it, this run stops
    // with kOutputBusy.
    auto claim = pipeline::OutputClaim::take(input.output_path);
    if (!claim) return unexpected(fmt::format(pipeline::kOutputBusy, input.output_path));

    event(0, "Opening input file...");
    pipeline::RunInput run_input(file);
    auto reader = copc::CopcReader::open(file);
    if (!reader)
        return unexpected(fmt::format("Failed to open COPC file: {}", copc::describe_copc_error(reader.error())));
    // The pin is taken after the reader has opened the file, so later unchanged() checks compare
    // against the file Phase 1 actually reads.
    if (!run_input.pin()) return unexpected(fmt::format(kInputChanged, file));
    // Pole boxes along a line share their shallow nodes and their neighbours'
    // deep ones: each is decoded once and kept, within a bounded memory.
    reader->set_node_cache_limit(kPoleNodeCacheBytes);
    reader->set_decode_threads(decode_threads());
    const las::Header header = reader->header();
    const uint64_t total = header.number_of_points;
    // An empty file is rejected before any projection or query work.
    if (total == 0) return unexpected(std::string("File contains no points"));

    event(2, "Setting up coordinate projection...");
    auto projection = set_up_model_projection(header);
    if (!projection) return unexpected(std::move(projection).error());
    // units_per_meter scales both the thresholds and the projected feature heights, so distances
    // and z share the file's length unit.
    const double units_per_meter = units_per_meter_from_wkt(header_wkt_text(header));
    const auto t = ClassificationThresholds::from_units_per_meter(units_per_meter);

    const auto& b = header.bounds;
    diag(fmt::format("[classify] File bounds: x=[{:.2f}, {:.2f}] y=[{:.2f}, {:.2f}] z=[{:.2f}, {:.2f}]", b.min.x,
                     b.max.x, b.min.y, b.max.y, b.min.z, b.max.z));
    diag(fmt::format("[classify] units_per_meter={:.6f}, pole_distance={:.4f}, wire_distance={:.4f}", units_per_meter,
                     t.pole_distance, t.wire_distance));
    diag(fmt::format("[classify] Input: {} poles, {} primary wires, {} guy wires, {} crossarms", input.poles.size(),
                     input.primary_wires.size(), input.guy_wires.size(), input.crossarms.size()));
    if (!input.poles.empty()) diag("[classify] First pole (EPSG:4979): " + debug_vertices(input.poles.front()));

    event(5, "Transforming feature coordinates...");
    // Pointers let each feature list be replaced in place by its projected copy.
    std::vector<Polyline>* lists[] = {&input.poles,         &input.primary_wires,    &input.secondary_wires,
                                      &input.telecom_wires, &input.underbuilt_wires, &input.guy_wires,
                                      &input.service_wires, &input.crossarms};
    for (auto* list : lists) {
        auto moved = transform_features(*list, projection->source, projection->target, units_per_meter);
        if (!moved) return unexpected(std::move(moved).error());
        *list = std::move(*moved);
        if (list == &input.poles && !input.poles.empty())
            diag("[classify] First pole (file CRS): " + debug_texts(format_vertices(input.poles.front())));
    }

    // Cancellation is checked here at the phase boundaries, and classify_poles also checks it
    // before each pole.
    if (pipeline::is_classification_cancelled(cancel_key)) return unexpected(std::string(kCancelled));

    event(8, "Phase 1: Classifying poles...");
    const auto& tr = header.transforms;
    // These scale/offset pairs turn coordinates into stored integers; Phase 1 builds pole keys
    // with them and the classifier receives the same ones, so the keys match.
    const AxisTransform tx{tr.x.scale, tr.x.offset}, ty{tr.y.scale, tr.y.offset}, tz{tr.z.scale, tr.z.offset};
    PoleKeySet pole_keys;
    // With no poles, classify_poles is not called and the key set stays empty.
    if (!input.poles.empty()) {
        auto keys = classify_poles(*reader, input.poles, t, tx, ty, tz, cancel_key);
        if (!keys) return unexpected(std::move(keys).error());
        pole_keys = std::move(*keys);
    }
    reader->set_node_cache_limit(0);  // Phase 2 reads each node once
    diag(fmt::format("[classify] Phase 1 complete: {} pole points in HashSet", pole_keys.size()));
    event(20, fmt::format("Phase 1 complete: {} pole points classified", pole_keys.size()));
    if (pipeline::is_classification_cancelled(cancel_key)) return unexpected(std::string(kCancelled));

    event(22, "Phase 2: Building wire index...");
    const auto& c = input.classes;
    std::vector<WireSegment> segments;
    // Segments are concatenated in the order of the calls below, each carrying its class code and
    // its distance threshold.
    auto append = [&](const std::vector<Polyline>& lines, uint8_t code, double threshold) {
        auto more = build_wire_segments(lines, code, threshold);
        segments.insert(segments.end(), more.begin(), more.end());
    };
    append(input.crossarms, c.crossarms, t.crossarm_distance);
    append(input.primary_wires, c.primary_wires, t.wire_distance);
    append(input.secondary_wires, c.secondary_wires, t.wire_distance);
    append(input.telecom_wires, c.telecom_wires, t.wire_distance);
    append(input.underbuilt_wires, c.underbuilt_wires, t.wire_distance);
    append(input.guy_wires, c.guy_wires, t.guy_wire_distance);
    append(input.service_wires, c.service_wires, t.wire_distance);
    diag(fmt::format("[classify] Total wire/crossarm segments: {}", segments.size()));
    if (!segments.empty()) {
        const auto& s = segments.front();
        diag(fmt::format("[classify] First segment: ({:.2f},{:.2f},{:.2f}) -> ({:.2f},{:.2f},{:.2f}), threshold={:.4f}",
                         s.p0.x, s.p0.y, s.p0.z, s.p1.x, s.p1.y, s.p1.z, s.threshold));
    }
    const copc::Bounds where = points_box(header, reader->info());
    // Passes twice the largest threshold (thresholds 0.3, 0.5 and 1.0 give 2.0) together with the
    // plan extent of points_box, so the grid covers every place a point can lie.
    SegmentGrid grid = build_segment_grid(segments, 2.0 * largest_threshold(t),
                                          PlanBox{where.min.x, where.min.y, where.max.x, where.max.y});

    event(25, fmt::format("Phase 2: Streaming {} points...", total));
    // Phase 2 streams from a new reader; the identity check that follows confirms that it opened
    // the same file Phase 1 read.
    auto second = copc::CopcReader::open(file);
    if (!second)
        return unexpected(fmt::format("Failed to reopen COPC file: {}", copc::describe_copc_error(second.error())));
    if (!run_input.unchanged()) return unexpected(fmt::format(kInputChanged, file));
    // The output header is taken from the reader that Phase 2 streams.
    las::Header out_header = second->header();
    second->set_decode_threads(decode_threads());
    // All levels and all bounds select every point of the file.
    auto points = second->query_points(copc::LodSelection::all(), copc::BoundsSelection::all());
    if (!points)
        return unexpected(
            fmt::format("Failed to create point iterator: {}", copc::describe_copc_error(points.error())));

    // The outcome is shared with the classifier, which is moved into the buffer and the writer, so
    // a read error it meets can still be seen here after writing.
    auto outcome = std::make_shared<ClassifierOutcome>();
    auto classifier =
        std::make_unique<PointClassifier>(app, file, std::move(segments), std::move(pole_keys), std::move(grid), total,
                                          tx, ty, tz, c.poles, std::move(*points), outcome);
    auto buffer =
        pipeline::PointShuffleBuffer::create(std::move(classifier), std::min(total, pipeline::kShuffleCapacity));

    // where is passed as the output bounds; points falling outside them are reported through
    // skipped_outside_bounds.
    auto output = pipeline::CopcOutput::create(input.output_path, std::move(out_header), where);
    if (!output) return unexpected(std::move(output).error());
    const pipeline::CopcWriteOutcome written = output->write(std::move(buffer), total);

    // A file that holds only part of the input must not pass for complete.
    if (outcome->read_error) return unexpected(fmt::format("Failed to read input points: {}", *outcome->read_error));
    // The identity is checked again after the stream, so a change made while writing fails the run
    // even when the writer succeeded.
    if (!run_input.unchanged()) return unexpected(fmt::format(kInputChanged, file));
    if (written.failure)
        return unexpected(fmt::format("Classification write failed: {}", copc::describe_copc_error(*written.failure)));
    // Skipped boundary points only raise a warning; the run still commits.
    if (written.skipped_outside_bounds) event(96, "Warning: some boundary points were skipped");
    // Commit places the written output at its path; a failure there is returned as it is.
    auto done = output->commit(input.output_path);
    if (!done) return done;
    // fmt::format builds the message before emit_classification_progress catches anything, so an
    // allocation failure here needs its own catch.
    try {
        event(100, fmt::format("Classification complete: {}", input.output_path), "done");
    } catch (const std::bad_alloc&) {
        // The event is lost; the output is in place all the same.
    }
    return done;
}

}  // namespace tevo::classify
