/*
 * Builds a deterministic synthetic power-line corridor and streams its LAS points. create checks
 * the format and EPSG code, projects a longitude/latitude anchor to get the file origin, calls
 * build and fills the LAS header. build lays out poles, wire curves, crossarms and trees in local
 * metres (u along, v across, w up) and turns them into features in file units. point draws each
 * point from an Rng keyed on (seed, i), picking ground, tree, pole, crossarm or wire by one
 * uniform draw. model_json exports the features as degrees and metres, and generate writes both
 * the model and the points.
 */
#include "scene/scene.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

#include <fmt/format.h>

#include "tevo/crs/epsg.hpp"
#include "tevo/crs/projection.hpp"
#include "tevo/las/writer.hpp"

namespace tevo::bench::scene {

namespace {

constexpr double kSpan = 50.0;       // metres between poles
constexpr double kHalfWidth = 35.0;  // corridor half width, metres
constexpr double kPoleRadius = 0.15;
constexpr double kArmHalfLength = 1.2;
constexpr int kWireVertices = 17;  // model vertices of a sagging span
// Metres per foot, used to turn a PROJ unit into the file-units-per-metre factor.
constexpr double kUsSurveyFoot = 0.3048006096012192;
constexpr double kFoot = 0.3048;

// Counter-based generator: the draws of point i depend on (seed, i) alone.
class Rng {
public:
    // The starting state depends only on seed and i, so point i can be regenerated at any time
    // without replaying earlier draws.
    Rng(uint64_t seed, uint64_t i) : state_(seed * 0x9E3779B97F4A7C15ull ^ (i + 0x632BE59BD9B4E019ull)) {}
    // Each call advances the state by a fixed step and scrambles the result with
    // shift-xor-multiply rounds, returning 64 bits.
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits and scales by 2^-53, so the result is a multiple of 2^-53 that never
    // reaches 1.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    double range(double a, double b) { return a + (b - a) * uniform(); }
    // Three uniforms minus 1.5 lie in [-1.5, 1.5); scaling by amplitude / 1.5 maps that to
    // [-amplitude, amplitude), peaked at zero. Example: amplitude 0.05 gives offsets within ±0.05.
    double noise(double amplitude) {  // roughly bell-shaped, within +-amplitude
        return (uniform() + uniform() + uniform() - 1.5) * (amplitude / 1.5);
    }

private:
    uint64_t state_;
};

// File units per metre from the PROJ definition's unit.
double units_per_meter_of(const std::string& proj) {
    if (proj.find("+units=us-ft") != std::string::npos) return 1.0 / kUsSurveyFoot;
    if (proj.find("+units=ft") != std::string::npos) return 1.0 / kFoot;
    if (auto at = proj.find("+to_meter="); at != std::string::npos) {
        const double m = std::atof(proj.c_str() + at + 10);
        if (m > 0) return 1.0 / m;
    }
    return 1.0;
}

// Where the corridor starts, in longitude/latitude degrees: inside the
// system's area of use for the codes the tools know, western Oregon otherwise.
void anchor_for(uint16_t epsg, double& lon, double& lat) {
    // Only 2227 has its own anchor; every other code, 32610 included, starts at longitude -122.5,
    // latitude 45.0.
    switch (epsg) {
        case 2227:  // California zone 3, US survey feet
            lon = -122.05;
            lat = 37.72;
            break;
        default: lon = -122.5; lat = 45.0;
    }
}

}  // namespace

// Smooth terrain around 120 m from sines and cosines of u and v; the amplitudes sum to 11.5, so
// heights stay between 108.5 and 131.5 m. build and point both call it, so trees, poles and points
// agree on the ground at any (u, v).
double Scene::ground(double u, double v) const {
    return 120 + 6 * std::sin(u / 230) + 3 * std::sin(u / 71 + 1.3) + 2 * std::cos(v / 37) +
           0.5 * std::sin(u / 13) * std::cos(v / 11);
}

// The trailing return gives kUnclassified for a value outside the listed kinds.
uint8_t Scene::feature_code(FeatureKind k) const {
    switch (k) {
        case FeatureKind::Pole: return codes_.poles;
        case FeatureKind::Primary: return codes_.primary_wires;
        case FeatureKind::Secondary: return codes_.secondary_wires;
        case FeatureKind::Telecom: return codes_.telecom_wires;
        case FeatureKind::Underbuilt: return codes_.underbuilt_wires;
        case FeatureKind::Guy: return codes_.guy_wires;
        case FeatureKind::Service: return codes_.service_wires;
        case FeatureKind::Crossarm: return codes_.crossarms;
    }
    return kUnclassified;
}

// Checks run in order: format, EPSG table lookup, PROJ creation, geographic rejection, WGS84
// creation, then projecting the anchor; the first failure's message is returned.
Expected<Scene, std::string> Scene::create(const SceneOptions& options) {
    if (options.format > 10) return unexpected(fmt::format("invalid point format: point format {}", options.format));
    auto def = crs::epsg_definition(options.epsg);
    if (!def) return unexpected(fmt::format("EPSG:{} is not in the EPSG definition table", options.epsg));
    auto target = crs::Projection::create(def->proj);
    if (!target) return unexpected(std::move(target).error());
    if (target->is_geographic())
        return unexpected(fmt::format("EPSG:{} is geographic; the corridor needs a projected system", options.epsg));
    auto geo = crs::Projection::create("+proj=longlat +datum=WGS84 +no_defs");
    if (!geo) return unexpected(std::move(geo).error());
    double lon, lat;
    anchor_for(options.epsg, lon, lat);
    constexpr double rad = std::numbers::pi / 180;
    // The projected anchor becomes (x0_, y0_), the file position of local u = 0, v = 0.
    auto origin = crs::transform(*geo, *target, lon * rad, lat * rad, 0);
    if (!origin) return unexpected(std::move(origin).error());

    Scene s;
    s.opt_ = options;
    s.proj_ = def->proj;
    s.k_ = units_per_meter_of(def->proj);
    s.x0_ = origin->x;
    s.y0_ = origin->y;
    // build reads opt_ for the seed and point count and converts features with x0_, y0_ and k_, so
    // these must be set before it runs.
    s.build();

    las::Header& h = s.header_;
    h.point_format = las::Format::for_number(options.format);
    // Formats 0-3 get LAS 1.2, 4-5 get 1.3 and 6-10 get 1.4.
    h.version =
        options.format >= 6 ? las::Version{1, 4} : (options.format >= 4 ? las::Version{1, 3} : las::Version{1, 2});
    // Units shorter than about 0.67 m (k_ > 1.5, e.g. US feet with k_ ≈ 3.28) get a 0.01 scale,
    // metre systems 0.001.
    const double scale = s.k_ > 1.5 ? 0.01 : 0.001;
    // Offsets at the corridor's middle keep every stored value well inside 32 bits.
    const double mid = 0.5 * (s.u_min_ + s.u_max_) * s.k_;
    // Example: two spans in metres give mid = 0.5 * 180 = 90, so the x offset is the rounded
    // origin x plus 90; y uses the origin alone since v stays within ±kHalfWidth, and z uses no
    // offset.
    h.transforms.x = {scale, std::round(s.x0_ + mid)};
    h.transforms.y = {scale, std::round(s.y0_)};
    h.transforms.z = {scale, 0};
    h.system_identifier = "tevo-bench gen";
    h.generating_software = "tevo-bench";
    h.file_creation_day_of_year = 1;
    h.file_creation_year = 2026;
    if (h.point_format.has_gps_time) h.global_encoding |= 1;       // adjusted standard GPS time
    if (h.version >= las::Version{1, 4}) h.global_encoding |= 16;  // WKT
    // The WKT record is attached for every version, not only for 1.4.
    h.vlrs.push_back(
        las::Vlr{"LASF_Projection", 2112, "OGC WKT", std::vector<uint8_t>(def->wkt.begin(), def->wkt.end())});
    return s;
}

void Scene::build() {
    // The corridor grows with the point count up to 60 spans (3 km), so that
    // density stays near that of aerial survey data.
    const uint64_t spans = std::clamp<uint64_t>(opt_.points / 200000, 2, 60);
    // Layout draws come from one stream keyed to the seed, so the same seed rebuilds the same
    // poles and trees.
    Rng r(opt_.seed, ~uint64_t{0});
    u_min_ = 0;
    // Example: 200000 points give 1 span, clamped to 2, so u_max_ = 80 + 100 = 180 m, leaving
    // about 40 m beyond the first and last poles.
    u_max_ = 80 + static_cast<double>(spans) * kSpan;

    // spans + 1 poles, 50 m apart with up to ±3 m of jitter along u, a gentle weave in v, and
    // heights cycling 12, 12.5 and 13 m.
    for (uint64_t j = 0; j <= spans; ++j) {
        Pole p;
        p.u = 40 + static_cast<double>(j) * kSpan + r.range(-3, 3);
        p.v = 2 * std::sin(static_cast<double>(j) * 0.7);
        p.base = ground(p.u, p.v);
        p.height = 12 + static_cast<double>(j % 3) * 0.5;
        poles_.push_back(p);
    }
    // Sums 16 chords of the sagging parabola as the curve's length, which later weights how many
    // wire points the curve receives.
    auto add_curve = [&](FeatureKind kind, las::Vector3 a, las::Vector3 b, double sag) {
        Curve c{kind, a, b, sag, 0};
        // Length along the sag, near enough for sharing points out by length.
        las::Vector3 prev = c.at(0);
        for (int s = 1; s <= 16; ++s) {
            las::Vector3 q = c.at(s / 16.0);
            c.length += std::hypot(q.x - prev.x, q.y - prev.y, q.z - prev.z);
            prev = q;
        }
        curves_.push_back(c);
    };
    for (size_t j = 0; j < poles_.size(); ++j) {
        const Pole& p = poles_[j];
        // Crossarm 0.4 m below the pole top; the three primaries sit 0.15 m above it at v offsets
        // -1.1, 0 and 1.1, inside the arm's ±1.2 m.
        const double arm = p.base + p.height - 0.4;
        add_curve(FeatureKind::Crossarm, {p.u, p.v - kArmHalfLength, arm}, {p.u, p.v + kArmHalfLength, arm}, 0);
        // Span wires run only from pole j to j+1, so the last pole starts none.
        if (j + 1 < poles_.size()) {
            const Pole& q = poles_[j + 1];
            const double qarm = q.base + q.height - 0.4;
            for (double dv : {-1.1, 0.0, 1.1})
                add_curve(FeatureKind::Primary, {p.u, p.v + dv, arm + 0.15}, {q.u, q.v + dv, qarm + 0.15}, 1.0);
            add_curve(FeatureKind::Secondary, {p.u, p.v + 0.35, p.base + p.height - 2.5},
                      {q.u, q.v + 0.35, q.base + q.height - 2.5}, 0.8);
            add_curve(FeatureKind::Underbuilt, {p.u, p.v - 0.35, p.base + p.height - 3.5},
                      {q.u, q.v - 0.35, q.base + q.height - 3.5}, 0.8);
            add_curve(FeatureKind::Telecom, {p.u, p.v + 0.2, p.base + 6}, {q.u, q.v + 0.2, q.base + 6}, 0.6);
        }
        // Poles 2, 6, 10 and so on get a drop to a point 6 m along, 20 m across and 4 m above
        // ground.
        if (j % 4 == 2) {
            // A service drop to a house beside the corridor.
            const double hu = p.u + 6, hv = p.v + 20;
            add_curve(FeatureKind::Service, {p.u, p.v + 0.2, p.base + p.height - 4}, {hu, hv, ground(hu, hv) + 4}, 0.3);
        }
        // Guys go on the first and last poles and on every sixth pole from index 3; the first
        // points toward -u and the rest toward +u, so both end guys lean away from the line.
        if (j == 0 || j + 1 == poles_.size() || j % 6 == 3) {
            const double dir = j == 0 ? -1 : 1;
            const double au = p.u + dir * 5;
            add_curve(FeatureKind::Guy, {p.u, p.v, p.base + p.height - 0.6}, {au, p.v, ground(au, p.v)}, 0);
        }
    }
    double total = 0;
    // arms_ stores indices into curves_, so curves_ must not be reordered after this.
    for (size_t k = 0; k < curves_.size(); ++k)
        if (curves_[k].kind == FeatureKind::Crossarm) arms_.push_back(k);
    // Wires get points by length; crossarms have their own share.
    for (const Curve& c : curves_) {
        // Crossarms add 0 to the running total, giving them an empty interval, so the
        // length-weighted draw in point never selects them.
        total += c.kind == FeatureKind::Crossarm ? 0 : c.length;
        curve_cumulative_.push_back(total);
    }

    // Trees away from the wires: at least 10 m off the centre line, and not
    // under a service drop.
    const size_t tree_count = static_cast<size_t>(spans) * 6;
    // A candidate on the +v side within 12 m along u of any service drop's pole end is discarded
    // and redrawn; the loop ends once six trees per span are kept.
    while (trees_.size() < tree_count) {
        Tree t;
        t.u = r.range(u_min_, u_max_);
        // 10 to 33 m from the centre line on a random side, so even undergrowth, reaching two
        // radii (at most 8 m), stays at least 2 m from it.
        t.v = (r.uniform() < 0.5 ? -1 : 1) * r.range(10, kHalfWidth - 2);
        bool under_drop = false;
        for (const Curve& c : curves_)
            if (c.kind == FeatureKind::Service && t.v > 0 && std::abs(t.u - c.a.x) < 12) under_drop = true;
        if (under_drop) continue;
        t.base = ground(t.u, t.v);
        t.height = r.range(3, 15);
        // Radius is 20 to 30 percent of the height, capped at 4 m; e.g. height 15 with factor 0.3
        // gives 4.5, capped to 4.
        t.radius = std::min(4.0, t.height * r.range(0.2, 0.3));
        trees_.push_back(t);
    }

    // The model in file coordinates.
    auto to_file = [&](las::Vector3 m) { return las::Vector3{x0_ + m.x * k_, y0_ + m.y * k_, m.z * k_}; };
    for (const Pole& p : poles_)
        features_.push_back({FeatureKind::Pole, {to_file({p.u, p.v, p.base}), to_file({p.u, p.v, p.base + p.height})}});
    for (const Curve& c : curves_) {
        Feature f{c.kind, {}};
        // Sagging curves get 17 vertices (9 for service drops) so the polyline follows the
        // parabola; crossarms and guys have no sag and need only their ends.
        const int n = c.sag > 0 ? (c.kind == FeatureKind::Service ? 9 : kWireVertices) : 2;
        for (int s = 0; s < n; ++s) f.vertices.push_back(to_file(c.at(static_cast<double>(s) / (n - 1))));
        features_.push_back(std::move(f));
    }
}

void Scene::point(uint64_t i, las::Point& p) const {
    // The draw order below fixes every point's values, so adding, removing or reordering a draw
    // changes all generated points.
    Rng r(opt_.seed, i);
    const double pick = r.uniform();
    double u, v, w;
    uint8_t truth;
    uint16_t intensity;
    las::Color rgb;
    // Shares by the pick thresholds: 55% ground, 30% trees, 2.5% poles, 1% crossarms, 11.5% wires.
    if (pick < 0.55) {
        u = r.range(u_min_, u_max_);
        v = r.range(-kHalfWidth, kHalfWidth);
        w = ground(u, v) + r.noise(0.05);
        truth = kGround;
        intensity = static_cast<uint16_t>(700 + r.uniform() * 300);
        rgb = {120 * 256, 100 * 256, 80 * 256};
    } else if (pick < 0.85) {
        // floor(uniform * size) stays below size because uniform never reaches 1.
        const Tree& t = trees_[static_cast<size_t>(r.uniform() * static_cast<double>(trees_.size()))];
        if (r.uniform() < 0.2) {
            // Undergrowth around the trunk.
            const double a = r.range(0, 2 * std::numbers::pi), d = r.range(0, 2 * t.radius);
            u = t.u + d * std::cos(a);
            v = t.v + d * std::sin(a);
            w = ground(u, v) + r.range(0.05, 1.6);
        } else {
            double du, dv, dw;
            // Rejection-samples a uniform point in the unit ball, stretched to the crown radius
            // across and ±0.4 of the height about 0.6 of the height.
            do {
                du = r.range(-1, 1);
                dv = r.range(-1, 1);
                dw = r.range(-1, 1);
            } while (du * du + dv * dv + dw * dw > 1);
            u = t.u + du * t.radius;
            v = t.v + dv * t.radius;
            w = t.base + 0.6 * t.height + dw * 0.4 * t.height;
        }
        const double above = w - ground(u, v);
        // The class comes from the height above the ground at the point, not from the branch
        // taken, so crown and undergrowth points can fall in any of the three vegetation classes.
        truth = above < 0.5 ? kLowVegetation : (above < 2 ? kMediumVegetation : kHighVegetation);
        intensity = static_cast<uint16_t>(300 + r.uniform() * 200);
        rgb = {40 * 256, 140 * 256, 50 * 256};
    } else if (pick < 0.875) {
        const Pole& pole = poles_[static_cast<size_t>(r.uniform() * static_cast<double>(poles_.size()))];
        const double a = r.range(0, 2 * std::numbers::pi);
        u = pole.u + kPoleRadius * std::cos(a);
        v = pole.v + kPoleRadius * std::sin(a);
        // On the pole's surface at kPoleRadius from the axis, anywhere from base to top.
        w = pole.base + r.uniform() * pole.height;
        truth = codes_.poles;
        intensity = 1500;
        rgb = {110 * 256, 90 * 256, 70 * 256};
    } else if (pick < 0.885) {
        const Curve& c = curves_[arms_[static_cast<size_t>(r.uniform() * static_cast<double>(arms_.size()))]];
        // Crossarms have no sag, so at is linear; noise goes only on u and w, across the arm,
        // while v follows the arm's own direction.
        const las::Vector3 q = c.at(r.uniform());
        u = q.x + r.noise(0.05);
        v = q.y;
        w = q.z + r.noise(0.05);
        truth = codes_.crossarms;
        intensity = 1200;
        rgb = {130 * 256, 110 * 256, 90 * 256};
    } else {
        // Length-weighted pick: a uniform position along the summed wire length, located with
        // upper_bound, whose index is then clamped into curves_. Example: totals {0, 50.1, 100.2}
        // and at = 60 give index 2.
        const double at = r.uniform() * curve_cumulative_.back();
        const size_t k = static_cast<size_t>(std::upper_bound(curve_cumulative_.begin(), curve_cumulative_.end(), at) -
                                             curve_cumulative_.begin());
        const Curve& c = curves_[std::min(k, curves_.size() - 1)];
        const las::Vector3 q = c.at(r.uniform());
        u = q.x + r.noise(0.015);
        v = q.y + r.noise(0.015);
        w = q.z + r.noise(0.015);
        truth = feature_code(c.kind);
        intensity = 2500;
        rgb = {50 * 256, 50 * 256, 50 * 256};
    }

    p.x = x0_ + u * k_;
    p.y = y0_ + v * k_;
    p.z = w * k_;
    p.intensity = intensity;
    const bool vegetation = truth >= kLowVegetation && truth <= kHighVegetation;
    // Vegetation claims 3 returns with a random return number 1-3; ground has 1; poles, crossarms
    // and wires have 2 with return 1.
    p.number_of_returns = vegetation ? 3 : (truth == kGround ? 1 : 2);
    p.return_number = static_cast<uint8_t>(vegetation ? 1 + r.next() % 3 : 1);
    p.scan_direction = (i & 1) != 0;
    p.is_edge_of_flight_line = false;
    // Network points stay kUnclassified here; their truth survives only in user_data.
    p.classification = (truth == kGround || vegetation) ? truth : kUnclassified;
    p.is_synthetic = p.is_key_point = p.is_withheld = p.is_overlap = false;
    p.scanner_channel = 0;
    // Scan angle scales v across the half width to ±20 and rounds; e.g. v = 17.5 gives 10.
    p.scan_angle = static_cast<float>(std::round(v / kHalfWidth * 20));
    p.user_data = truth;
    // Source id grows by one every 500 m along u, starting at 1.
    p.point_source_id = static_cast<uint16_t>(1 + static_cast<int>(u / 500));
    // Each optional attribute is set or reset per format, so a reused Point carries only what this
    // format has.
    const las::Format& f = header_.point_format;
    if (f.has_gps_time) p.gps_time = 3.0e8 + static_cast<double>(i) * 2e-6;
    else p.gps_time.reset();
    if (f.has_color) p.color = las::Color{rgb.red, rgb.green, rgb.blue};
    else p.color.reset();
    if (f.has_nir) p.nir = static_cast<uint16_t>(vegetation ? 50000 : 10000);
    else p.nir.reset();
    if (f.has_waveform) p.waveform = las::Waveform{1, i * 64, 64, 1000.0f, 0.0f, 0.0f, -1.0f};
    else p.waveform.reset();
    p.extra_bytes.clear();
}

// Re-creates both projections and turns every feature vertex from file x, y into WGS84 degrees and
// z / k_ metres. Lists follow kLists order, and a kind with no features gets an empty array.
Expected<nlohmann::ordered_json, std::string> Scene::model_json() const {
    auto def = crs::epsg_definition(opt_.epsg);
    if (!def) return unexpected(fmt::format("EPSG:{} is not in the EPSG definition table", opt_.epsg));
    auto target = crs::Projection::create(def->proj);
    if (!target) return unexpected(std::move(target).error());
    auto geo = crs::Projection::create("+proj=longlat +datum=WGS84 +no_defs");
    if (!geo) return unexpected(std::move(geo).error());

    static constexpr std::pair<FeatureKind, const char*> kLists[] = {
        {FeatureKind::Pole, "poles"},
        {FeatureKind::Primary, "primaryWires"},
        {FeatureKind::Secondary, "secondaryWires"},
        {FeatureKind::Telecom, "telecomWires"},
        {FeatureKind::Underbuilt, "underbuiltWires"},
        {FeatureKind::Guy, "guyWires"},
        {FeatureKind::Service, "serviceWires"},
        {FeatureKind::Crossarm, "crossarms"},
    };
    nlohmann::ordered_json model;
    model["inputPath"] = "INPUT.copc.laz";
    model["outputPath"] = "OUTPUT.copc.laz";
    constexpr double deg = 180 / std::numbers::pi;
    for (const auto& [kind, key] : kLists) {
        auto list = nlohmann::ordered_json::array();
        for (const Feature& f : features_) {
            if (f.kind != kind) continue;
            auto line = nlohmann::ordered_json::array();
            for (const las::Vector3& q : f.vertices) {
                // The reverse of create's anchor transform: file units in, radians out, hence the
                // deg factor.
                auto g = crs::transform(*target, *geo, q.x, q.y, 0);
                if (!g) return unexpected(std::move(g).error());
                line.push_back({g->x * deg, g->y * deg, q.z / k_});
            }
            list.push_back(std::move(line));
        }
        model[key] = std::move(list);
    }
    model["classes"] = {
        {"poles", codes_.poles},
        {"primaryWires", codes_.primary_wires},
        {"secondaryWires", codes_.secondary_wires},
        {"telecomWires", codes_.telecom_wires},
        {"underbuiltWires", codes_.underbuilt_wires},
        {"guyWires", codes_.guy_wires},
        {"serviceWires", codes_.service_wires},
        {"crossarms", codes_.crossarms},
    };
    return model;
}

// The model is written first, so a scene or model failure returns before any LAS file is created;
// the stream is checked after writing, so a failed open or write reports "cannot write".
Status generate(const SceneOptions& options, const std::string& out_path, const std::string& model_path) {
    auto scene = Scene::create(options);
    if (!scene) return unexpected(std::move(scene).error());
    if (!model_path.empty()) {
        auto model = scene->model_json();
        if (!model) return unexpected(std::move(model).error());
        std::ofstream out(model_path, std::ios::trunc);
        out << model->dump() << '\n';
        if (!out) return unexpected("cannot write " + model_path);
    }
    // Points stream one at a time through a single reused Point, and the first write error is
    // returned as it is.
    auto writer = las::Writer::create(out_path, scene->header());
    if (!writer) return unexpected(std::move(writer).error());
    las::Point p;
    for (uint64_t i = 0; i < options.points; ++i) {
        scene->point(i, p);
        if (auto s = writer->write_point(p); !s) return s;
    }
    // The result is close's status, so a failure while finishing the file is reported too.
    return writer->close();
}

}  // namespace tevo::bench::scene
