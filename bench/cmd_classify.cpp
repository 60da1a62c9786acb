// tevo-bench classify-bench: one corridor scene as COPC (generated once into
// DIR), its model widened to the wanted number of poles, then RUNS rounds of
// (an All/All read of the file, a whole classification). Prints the medians:
// Phase 1 time per pole, Phase 2 throughput, and the whole run as a ratio to
// the read of the same file in the same process.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "registry.hpp"
#include "scene/scene.hpp"
#include "stats.hpp"
#include "tevo/app/app_handle.hpp"
#include "tevo/classify/input.hpp"
#include "tevo/classify/pipeline.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/copc/writer.hpp"

namespace tevo::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds on the steady clock, which a change of the system time cannot move.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Notes the time of each event percent, for the phase times.
class TimingApp final : public app::AppHandle {
public:
    // Every progress payload must carry an integer "percent" from 0 to 100. Only the first arrival
    // of each percent is timed and later repeats are ignored, so a phase starts when its first
    // event arrives. The lock serialises emits that may come from several threads.
    void emit(const std::string&, const app::Json& payload) override {
        std::lock_guard lock(mutex_);
        const uint32_t percent = payload["percent"].get<uint32_t>();
        if (!seen_[percent]) {
            seen_[percent] = true;
            at_[percent] = Clock::now();
        }
    }
    // Seconds from the first event at percent a to the first at b. Both percents must have been
    // seen, or a default-constructed time point enters the difference.
    double between(uint32_t a, uint32_t b) const { return std::chrono::duration<double>(at_[b] - at_[a]).count(); }

private:
    std::mutex mutex_;
    bool seen_[101] = {};
    Clock::time_point at_[101];
};

// Hands the writer scene points 0 to n−1 in order, one per next(), then false. It holds the scene
// by reference, so the scene must outlive it.
class ScenePoints final : public copc::PointSource {
public:
    ScenePoints(const scene::Scene& s, uint64_t n) : scene_(s), n_(n) {}
    bool next(las::Point& out) override {
        if (i_ == n_) return false;
        scene_.point(i_++, out);
        return true;
    }

private:
    const scene::Scene& scene_;
    uint64_t n_, i_ = 0;
};

// Walks the scene twice: once to grow the header's bounds, then again through ScenePoints while
// writing. The file counts as written only once commit succeeds, and each failure returns the COPC
// error's description.
Status write_scene(const scene::Scene& s, uint64_t points, const std::string& path) {
    las::Header header = s.header();
    las::Point p;
    // The box starts at the first point: growing the header's zero box would
    // pin the root cube to the origin.
    if (points > 0) {
        s.point(0, p);
        header.bounds.min = header.bounds.max = las::Vector3{p.x, p.y, p.z};
    }
    for (uint64_t i = 0; i < points; ++i) {
        s.point(i, p);
        header.add_point(p);
    }
    // Stored coordinates round to the scale; half a step either way stays inside.
    const auto& tr = header.transforms;
    // With a scale of 0.01, a minimum x of 100.004 becomes 99.994. That is a full step of margin,
    // so a point rounded by up to half a step still falls inside the box.
    header.bounds.min = {header.bounds.min.x - tr.x.scale, header.bounds.min.y - tr.y.scale,
                         header.bounds.min.z - tr.z.scale};
    header.bounds.max = {header.bounds.max.x + tr.x.scale, header.bounds.max.y + tr.y.scale,
                         header.bounds.max.z + tr.z.scale};
    auto writer = copc::CopcWriter::create(path, header);
    if (!writer) return unexpected(copc::describe_copc_error(writer.error()));
    ScenePoints source(s, points);
    auto written = writer->write(source, static_cast<int32_t>(points));
    if (!written) return unexpected(copc::describe_copc_error(written.error()));
    if (auto moved = writer->commit(); !moved) return unexpected(copc::describe_copc_error(moved.error()));
    return {};
}

// Adds poles between the scene's own, evenly by fraction of the span, until
// the model holds `wanted` poles; they stand under the wires.
void widen_poles(app::Json& model, size_t wanted) {
    // Works on a copy and reads the untouched model["poles"] inside the loop, so every
    // interpolation uses the scene's own poles. Each pole is a pair of 3D points, and each point
    // is placed linearly at fraction f along the span. New poles are appended at the end, not
    // between their neighbours.
    app::Json poles = model["poles"];
    const size_t real = poles.size();
    // Fewer than two poles give no span to fill. A wanted count at or below the real one leaves
    // the model as it is.
    if (real < 2 || wanted <= real) return;
    // Ceiling of (wanted − real) / (real − 1). With 5 real poles and 200 wanted, this is 198 / 4 =
    // 49 per span. The size checks stop the last span at 48, and f runs over k/50.
    const size_t extra_per_span = (wanted - real + real - 2) / (real - 1);
    for (size_t j = 0; j + 1 < real && poles.size() < wanted; ++j) {
        for (size_t k = 1; k <= extra_per_span && poles.size() < wanted; ++k) {
            const double f = static_cast<double>(k) / static_cast<double>(extra_per_span + 1);
            app::Json pole = app::Json::array();
            for (size_t v = 0; v < 2; ++v) {
                const auto& a = model["poles"][j][v];
                const auto& b = model["poles"][j + 1][v];
                pole.push_back(app::Json::array({a[0].get<double>() + f * (b[0].get<double>() - a[0].get<double>()),
                                                 a[1].get<double>() + f * (b[1].get<double>() - a[1].get<double>()),
                                                 a[2].get<double>() + f * (b[2].get<double>() - a[2].get<double>())}));
            }
            poles.push_back(std::move(pole));
        }
    }
    model["poles"] = std::move(poles);
}

// Sums the segment lengths of every feature except poles and crossarms, then divides by the
// scene's units per metre to give metres.
double wire_length_m(const scene::Scene& s) {
    double total = 0;
    for (const auto& f : s.features()) {
        if (f.kind == scene::FeatureKind::Pole || f.kind == scene::FeatureKind::Crossarm) continue;
        for (size_t i = 0; i + 1 < f.vertices.size(); ++i) {
            const auto& a = f.vertices[i];
            const auto& b = f.vertices[i + 1];
            total += std::hypot(b.x - a.x, b.y - a.y, b.z - a.z);
        }
    }
    return total / s.units_per_meter();
}

// All/All read of every point; the point count.
Expected<uint64_t, std::string> read_all(const std::string& path) {
    auto reader = copc::CopcReader::open(path);
    if (!reader) return unexpected(copc::describe_copc_error(reader.error()));
    auto it = reader->query_points(copc::LodSelection::all(), copc::BoundsSelection::all());
    if (!it) return unexpected(copc::describe_copc_error(it.error()));
    las::Point p;
    uint64_t n = 0;
    for (;;) {
        auto got = it->next(p);
        if (!got) return unexpected(copc::describe_copc_error(got.error()));
        if (!*got) return n;
        ++n;
    }
}

// Standard error into /dev/null while a run prints its diagnostic lines.
class QuietStderr {
public:
    // dup keeps a copy of descriptor 2, and dup2 points descriptor 2 at /dev/null. The destructor
    // puts the saved descriptor back and closes the copy, so output is silenced only while the
    // object lives.
    QuietStderr() : saved_(::dup(2)) {
        const int fd = ::open("/dev/null", O_WRONLY);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~QuietStderr() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_;
};

int run_classify_bench(const std::vector<std::string>& args) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines as they come, also into a file
    uint64_t points = 10000000, poles = 200, runs = 3, epsg = 32610;
    std::string dir = ".";
    // Arguments come in flag/value pairs, and an unknown flag exits with 2. A trailing flag
    // without a value is skipped by the loop bound and caught just below.
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string& a = args[i];
        const std::string& v = args[i + 1];
        if (a == "--points") points = std::stoull(v);
        else if (a == "--poles") poles = std::stoull(v);
        else if (a == "--runs") runs = std::max<uint64_t>(1, std::stoull(v));
        else if (a == "--epsg") epsg = std::stoull(v);
        else if (a == "--dir") dir = v;
        else {
            std::fprintf(stderr, "classify-bench: bad argument %s\n", a.c_str());
            return 2;
        }
    }
    if (args.size() % 2) {
        std::fprintf(stderr, "classify-bench: %s needs a value\n", args.back().c_str());
        return 2;
    }

    scene::SceneOptions opt;
    opt.points = points;
    opt.epsg = static_cast<uint16_t>(epsg);
    auto s = scene::Scene::create(opt);
    if (!s) {
        std::fprintf(stderr, "classify-bench: %s\n", s.error().c_str());
        return 1;
    }
    // The input name depends only on the point count and EPSG code. A file from an earlier run
    // with the same settings is reused rather than regenerated, which keeps scene generation out
    // of the timings.
    const std::string in = dir + "/classify-bench-" + std::to_string(points) + "-" + std::to_string(epsg) + ".copc.laz";
    const std::string out = dir + "/classify-bench-out.copc.laz";
    if (!std::filesystem::exists(in)) {
        const auto t = Clock::now();
        if (auto w = write_scene(*s, points, in); !w) {
            std::fprintf(stderr, "classify-bench: writing the scene: %s\n", w.error().c_str());
            return 1;
        }
        std::printf("scene written to %s in %.1f s\n", in.c_str(), seconds_since(t));
    }
    auto model_json = s->model_json();
    if (!model_json) {
        std::fprintf(stderr, "classify-bench: %s\n", model_json.error().c_str());
        return 1;
    }
    // Goes through the model's text to become an insertion-ordered app::Json. Here the paths are
    // set and the poles widened before decoding.
    app::Json model = app::Json::parse(model_json->dump());
    model["inputPath"] = in;
    model["outputPath"] = out;
    widen_poles(model, poles);
    const size_t pole_count = model["poles"].size();
    const auto scene_poles = std::count_if(s->features().begin(), s->features().end(),
                                           [](const scene::Feature& f) { return f.kind == scene::FeatureKind::Pole; });
    std::printf("points %llu, poles %zu (%lld of the scene, 50 m apart), wire length %.0f m\n",
                static_cast<unsigned long long>(points), pole_count, static_cast<long long>(scene_poles),
                wire_length_m(*s));

    std::vector<double> read_s, run_s, phase1_s, phase2_s;
    // Each round times a full read of the file first, then one classification. The input is
    // decoded again every round because run_classification takes it by move. A fresh TimingApp
    // each round resets the seen percents.
    for (uint64_t r = 0; r < runs; ++r) {
        auto t = Clock::now();
        auto n = read_all(in);
        if (!n) {
            std::fprintf(stderr, "classify-bench: read: %s\n", n.error().c_str());
            return 1;
        }
        read_s.push_back(seconds_since(t));

        auto input = classify::decode_classify_input(model);
        if (!input) {
            std::fprintf(stderr, "classify-bench: model: %s\n", input.error().c_str());
            return 1;
        }
        auto app = std::make_shared<TimingApp>();
        // Declared outside the inner block so that QuietStderr restores standard error before any
        // failure is printed.
        Expected<std::string, std::string> result = std::string();
        t = Clock::now();
        {
            QuietStderr quiet;
            result = classify::run_classification(app, std::move(*input), in);
        }
        run_s.push_back(seconds_since(t));
        if (!result) {
            std::fprintf(stderr, "classify-bench: %s\n", result.error().c_str());
            return 1;
        }
        // Phase 1 is taken as percents 8 to 20 and phase 2 as 25 to 100. The classification must
        // emit each of these percents for the times to mean anything.
        phase1_s.push_back(app->between(8, 20));
        phase2_s.push_back(app->between(25, 100));
        std::printf("run %llu: read %.2f s, classify %.2f s (phase 1 %.2f s, phase 2 %.2f s)\n",
                    static_cast<unsigned long long>(r + 1), read_s.back(), run_s.back(), phase1_s.back(),
                    phase2_s.back());
    }
    // Millions of points, used for the throughput figures. The whole run is reported as a multiple
    // of the read, next to the target of 3.0.
    const double mp = static_cast<double>(points) / 1e6;
    const double read = median(read_s), run = median(run_s), p1 = median(phase1_s), p2 = median(phase2_s);
    std::printf("median All/All read: %.2f s (%.2f Mpts/s)\n", read, mp / read);
    std::printf("median Phase 1: %.3f s, %.2f ms per pole\n", p1, 1000 * p1 / static_cast<double>(pole_count));
    std::printf("median Phase 2: %.2f s (%.2f Mpts/s), %.2f x the read\n", p2, mp / p2, p2 / read);
    std::printf("median whole run: %.2f s, %.2f x the read (target 3.0)\n", run, run / read);
    // Only the output is deleted. The generated input stays for the next run with the same
    // settings.
    std::filesystem::remove(out);
    return 0;
}

const BenchCommand kClassifyBench("classify-bench", "[--points N] [--poles P] [--runs R] [--epsg CODE] [--dir DIR]",
                                  run_classify_bench);

}  // namespace
}  // namespace tevo::bench
