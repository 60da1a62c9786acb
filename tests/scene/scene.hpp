// A synthetic utility corridor for tests and benchmarks: terrain with noise,
// trees, wooden poles with crossarms, sagging wires between the poles and a
// few guy wires, in a projected coordinate system. Point i depends only on the
// options and i, so any number of points streams without being held, and the
// same options always give the same points. Every point carries its true
// class in its user-data byte; the pole-and-wire model that produced it can be
// written as the classification command's input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tevo/common/expected.hpp"
#include "tevo/las/header.hpp"

namespace tevo::bench::scene {

// True classes of the points that are not part of the network.
inline constexpr uint8_t kGround = 2;
inline constexpr uint8_t kLowVegetation = 3;     // below 0.5 m above ground
inline constexpr uint8_t kMediumVegetation = 4;  // 0.5 m to 2 m
inline constexpr uint8_t kHighVegetation = 5;
// Class given to network points in the classification field: what the
// classification has yet to find.
inline constexpr uint8_t kUnclassified = 1;

// Class codes of the network features, as the model's `classes` names them.
struct ClassCodes {
    uint8_t poles = 15;
    uint8_t primary_wires = 14;
    uint8_t secondary_wires = 20;
    uint8_t telecom_wires = 21;
    uint8_t underbuilt_wires = 22;
    uint8_t guy_wires = 23;
    uint8_t service_wires = 24;
    uint8_t crossarms = 16;
};

struct SceneOptions {
    uint64_t points = 0;
    uint8_t format = 6;
    uint64_t seed = 1;
    uint16_t epsg = 32610;
};

enum class FeatureKind { Pole, Primary, Secondary, Telecom, Underbuilt, Guy, Service, Crossarm };

// One feature of the model in the file's coordinates (x, y, z in file units).
struct Feature {
    FeatureKind kind;
    std::vector<las::Vector3> vertices;
};

// A wire span or straight feature in local metres: u along the corridor, v
// across it, w up; `sag` is the lowest point's depth below the chord.
struct Curve {
    FeatureKind kind;
    las::Vector3 a, b;
    double sag = 0;
    double length = 0;

    las::Vector3 at(double t) const {
        return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t - 4 * sag * t * (1 - t)};
    }
};

class Scene {
public:
    // Fails for a point format above 10, a code without a projected system in
    // the EPSG table, or a system the corridor cannot be placed in.
    static Expected<Scene, std::string> create(const SceneOptions& options);

    // LAS 1.2 (formats 0-3), 1.3 (4, 5) or 1.4 (6-10); scale 0.001, the WKT
    // record of the system; counts and box are left for the writer.
    const las::Header& header() const { return header_; }
    // Point i (0 <= i < points) with exactly the attributes of the format.
    void point(uint64_t i, las::Point& out) const;
    const std::vector<Feature>& features() const { return features_; }
    const ClassCodes& codes() const { return codes_; }
    double units_per_meter() const { return k_; }

    // The model as a ClassifyInput object: vertices as longitude, latitude
    // (degrees) and ellipsoidal height (metres); placeholder paths.
    Expected<nlohmann::ordered_json, std::string> model_json() const;

private:
    Scene() = default;
    void build();
    double ground(double u, double v) const;
    uint8_t feature_code(FeatureKind k) const;

    SceneOptions opt_;
    las::Header header_;
    ClassCodes codes_;
    std::string proj_;  // PROJ definition of the system
    double k_ = 1;      // file units per metre
    double x0_ = 0, y0_ = 0;
    double u_min_ = 0, u_max_ = 0;
    std::vector<Feature> features_;

    struct Pole {
        double u, v, base, height;
    };
    struct Tree {
        double u, v, base, height, radius;
    };
    std::vector<Pole> poles_;
    std::vector<Tree> trees_;
    std::vector<Curve> curves_;
    std::vector<size_t> arms_;              // indices of the crossarm curves, one per pole
    std::vector<double> curve_cumulative_;  // cumulative length, for picking by length
};

// Writes `options.points` points to `out_path` (LAZ when it ends ".laz") and,
// when `model_path` is not empty, the model JSON there.
Status generate(const SceneOptions& options, const std::string& out_path, const std::string& model_path);

}  // namespace tevo::bench::scene
