/*
 * Tests the synthetic corridor generator end to end. It checks that equal options give equal bytes
 * and that a new seed gives new points. It checks that each point format from 0 to 10 is written
 * with its own attributes and a WKT record. It checks that each point's user-data byte holds its
 * true class and that network points lie on their feature. It checks that model vertices transform
 * back onto the features, and that unusable codes are refused. Points come either straight from
 * Scene::point or from written files read back with las::Reader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <set>

#include "sample_points.hpp"
#include "scene/scene.hpp"
#include "tevo/crs/epsg.hpp"
#include "tevo/crs/projection.hpp"
#include "tevo/las/reader.hpp"

namespace tevo::bench::scene {
namespace {

namespace lt = las::testing;

// Fills the first n points by calling Scene::point for each index; each point is drawn from a
// generator keyed only on the seed and its index, so the calls need no particular order.
std::vector<las::Point> all_points(const Scene& s, uint64_t n) {
    std::vector<las::Point> out(n);
    for (uint64_t i = 0; i < n; ++i) s.point(i, out[i]);
    return out;
}

// Distance from q to the segment a-b, in 3-D.
double segment_distance(const las::Vector3& q, const las::Vector3& a, const las::Vector3& b) {
    const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
    const double len2 = dx * dx + dy * dy + dz * dz;
    // Projects q onto the line through a and b as a segment parameter t; a zero-length segment
    // falls back to t = 0, the distance to a. Example: a=(0,0,0), b=(2,0,0), q=(3,1,0) gives t =
    // 6/4 = 1.5, clamped to 1, so the distance is hypot(1,1,0) ≈ 1.414.
    double t = len2 > 0 ? ((q.x - a.x) * dx + (q.y - a.y) * dy + (q.z - a.z) * dz) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(q.x - a.x - t * dx, q.y - a.y - t * dy, q.z - a.z - t * dz);
}

// Identical options must give byte-identical LAS and model files, and changing only the seed must
// change the LAS bytes; the third run passes an empty model path, so no JSON is written for it.
TEST(Scene, SameOptionsGiveTheSameFileAndAnotherSeedAnother) {
    const std::string dir = lt::temp_dir("scene_same");
    SceneOptions opt;
    opt.points = 20000;
    opt.format = 3;
    TEVO_ASSERT_OK(generate(opt, dir + "/a.las", dir + "/a.json"));
    TEVO_ASSERT_OK(generate(opt, dir + "/b.las", dir + "/b.json"));
    opt.seed = 2;
    TEVO_ASSERT_OK(generate(opt, dir + "/c.las", ""));
    EXPECT_EQ(lt::read_file(dir + "/a.las"), lt::read_file(dir + "/b.las"));
    EXPECT_EQ(lt::read_file(dir + "/a.json"), lt::read_file(dir + "/b.json"));
    EXPECT_NE(lt::read_file(dir + "/a.las"), lt::read_file(dir + "/c.las"));
}

// Overwrites the same file for each format and reads it back, checking the format number, the
// point count, the LASF_Projection record 2112 naming the default EPSG 32610's zone, and that
// every point carries exactly the format's attributes.
TEST(Scene, EveryFormatGetsPointsWithItsAttributesAndAWktRecord) {
    const std::string dir = lt::temp_dir("scene_formats");
    for (uint8_t f = 0; f <= 10; ++f) {
        SCOPED_TRACE(int(f));
        SceneOptions opt;
        opt.points = 3000;
        opt.format = f;
        const std::string path = dir + "/f.las";
        TEVO_ASSERT_OK(generate(opt, path, ""));
        auto r = las::Reader::open(path);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->header().point_format.to_u8().value(), f);
        EXPECT_EQ(r->header().number_of_points, 3000u);
        const las::Vlr* wkt = r->header().find_vlr("LASF_Projection", 2112);
        ASSERT_NE(wkt, nullptr);
        EXPECT_NE(std::string(wkt->data.begin(), wkt->data.end()).find("UTM zone 10N"), std::string::npos);
        las::Point p;
        uint64_t n = 0;
        // Reads until read_into returns anything but a point, so n confirms the file holds exactly
        // 3000 records.
        while (r->read_into(p) == las::ReadStatus::Point) {
            ASSERT_TRUE(r->header().point_matches_format(p));
            ++n;
        }
        EXPECT_EQ(n, 3000u);
    }
}

TEST(Scene, UserDataHoldsTheTrueClassAndNetworkPointsLieOnTheirFeatures) {
    // Fields in SceneOptions order: 200000 points, format 7, seed 5, EPSG 32610.
    auto scene = Scene::create(SceneOptions{200000, 7, 5, 32610});
    ASSERT_TRUE(scene) << scene.error();
    const ClassCodes& c = scene->codes();
    const std::map<FeatureKind, uint8_t> code_of = {{FeatureKind::Pole, c.poles},
                                                    {FeatureKind::Primary, c.primary_wires},
                                                    {FeatureKind::Secondary, c.secondary_wires},
                                                    {FeatureKind::Telecom, c.telecom_wires},
                                                    {FeatureKind::Underbuilt, c.underbuilt_wires},
                                                    {FeatureKind::Guy, c.guy_wires},
                                                    {FeatureKind::Service, c.service_wires},
                                                    {FeatureKind::Crossarm, c.crossarms}};
    std::map<uint8_t, uint64_t> counts;
    for (const auto& p : all_points(*scene, 200000)) {
        ++counts[p.user_data];
        // Natural classes are 2 to 5 and every network code is above kHighVegetation, so this
        // splits the two groups; network points must keep kUnclassified in classification while
        // natural points repeat their truth.
        const bool network = p.user_data > kHighVegetation;
        EXPECT_EQ(p.classification, network ? kUnclassified : p.user_data);
        if (!network) continue;
        // Nearest feature of the point's own kind.
        double best = 1e9;
        // Brute-force search over every segment of every feature whose class code equals the
        // point's true class.
        for (const Feature& f : scene->features()) {
            if (code_of.at(f.kind) != p.user_data) continue;
            for (size_t k = 0; k + 1 < f.vertices.size(); ++k)
                best = std::min(best, segment_distance({p.x, p.y, p.z}, f.vertices[k], f.vertices[k + 1]));
        }
        // Poles are 0.15 m around their axis; everything else hugs its line.
        ASSERT_LT(best, p.user_data == c.poles ? 0.16 : 0.1) << "class " << int(p.user_data);
    }
    // Each of the twelve true classes must occur at least once among the 200000 points.
    for (uint8_t code :
         {kGround, kLowVegetation, kMediumVegetation, kHighVegetation, c.poles, c.primary_wires, c.secondary_wires,
          c.telecom_wires, c.underbuilt_wires, c.guy_wires, c.service_wires, c.crossarms})
        EXPECT_GT(counts[code], 0u) << int(code);
    // Exactly twelve keys proves no user-data value outside those classes was produced.
    EXPECT_EQ(counts.size(), 12u);
}

TEST(Scene, ModelIsAClassifyInputWhoseVerticesProjectBackOntoTheFeatures) {
    // One metre-based code and one US-survey-foot code, so both unit paths of the scene are
    // covered.
    for (uint16_t epsg : {uint16_t{32610}, uint16_t{2227}}) {
        SCOPED_TRACE(epsg);
        auto scene = Scene::create(SceneOptions{1000, 6, 1, epsg});
        ASSERT_TRUE(scene) << scene.error();
        auto model = scene->model_json();
        ASSERT_TRUE(model) << model.error();
        std::vector<std::string> keys;
        for (const auto& [k, v] : model->items()) keys.push_back(k);
        // ordered_json keeps insertion order, so this checks the exact key sequence model_json
        // writes.
        EXPECT_EQ(keys, (std::vector<std::string>{"inputPath", "outputPath", "poles", "primaryWires", "secondaryWires",
                                                  "telecomWires", "underbuiltWires", "guyWires", "serviceWires",
                                                  "crossarms", "classes"}));
        EXPECT_EQ((*model)["classes"]["poles"], scene->codes().poles);
        EXPECT_EQ((*model)["classes"]["crossarms"], scene->codes().crossarms);
        // Each pole is written as a two-vertex line, base then top.
        for (const auto& pole : (*model)["poles"]) EXPECT_EQ(pole.size(), 2u);

        auto geo = crs::Projection::create("+proj=longlat +datum=WGS84 +no_defs").value();
        auto target = crs::Projection::create(crs::epsg_definition(epsg)->proj).value();
        const double k = scene->units_per_meter();
        // For 2227 the factor is 1 / kUsSurveyFoot, file feet per metre; UTM stays at 1.
        EXPECT_NEAR(k, epsg == 2227 ? 3.2808333333333337 : 1.0, 1e-12);
        const auto& poles = (*model)["poles"];
        size_t pole = 0;
        for (const Feature& f : scene->features()) {
            if (f.kind != FeatureKind::Pole) continue;
            for (size_t v = 0; v < 2; ++v) {
                const auto& vertex = poles[pole][v];
                constexpr double rad = std::numbers::pi / 180;
                // Model vertices are in degrees while crs::transform takes radians on the
                // geographic side, so they are scaled first; projected back they must land within
                // 1e-3 file units of the feature's vertex.
                auto xy = crs::transform(geo, target, vertex[0].get<double>() * rad, vertex[1].get<double>() * rad, 0);
                ASSERT_TRUE(xy) << xy.error();
                EXPECT_NEAR(xy->x, f.vertices[v].x, 1e-3);
                EXPECT_NEAR(xy->y, f.vertices[v].y, 1e-3);
                // Heights in metres; the file's z is in its own unit.
                EXPECT_NEAR(vertex[2].get<double>() * k, f.vertices[v].z, 1e-9);
            }
            ++pole;
        }
        // Poles were matched to Pole features in order, so the model's pole count must equal the
        // features'.
        EXPECT_EQ(pole, poles.size());
    }
}

TEST(Scene, CodesTheCorridorCannotUseAreRefused) {
    // Each case must fail inside create: a geographic system, a vertical-only system, and point
    // format 11, which is above 10.
    EXPECT_FALSE(Scene::create(SceneOptions{10, 6, 1, 4326}));  // geographic
    EXPECT_FALSE(Scene::create(SceneOptions{10, 6, 1, 5703}));  // vertical only
    EXPECT_FALSE(Scene::create(SceneOptions{10, 11, 1, 32610}));
}

}  // namespace
}  // namespace tevo::bench::scene
