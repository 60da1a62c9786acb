// Classification of synthetic corridor scenes against the model that made
// them: every point is checked against a brute-force reference of the wire
// rule worked out from the scene's own file coordinates, and each kind's
// precision and recall against the true classes kept in user data. The output
// must verify with the oracle and differ from the input only in the class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include "classify_support.hpp"
#include "support/oracle.hpp"
#include "tevo/classify/commands.hpp"
#include "tevo/copc/reader.hpp"

using namespace tevo;
using namespace tevo::classify;
using namespace tevo::classify::testing;
namespace scene = tevo::bench::scene;

namespace {

// A model segment in file units, in the order the classifier must try them.
struct RefSegment {
    las::Vector3 a, b;
    double threshold;
    uint8_t code;
};

enum class Verdict { Clear, Captured, Unsure };

// The wire rule worked out independently: inside the plan-view rectangle
// (the segment widened and extended by the threshold) and nearer than the
// threshold in 3-D. Points within `margin` of either limit are Unsure.
Verdict judge(const RefSegment& s, const las::Point& p, double margin) {
    const double t = s.threshold;
    // Farther than t + margin from the segment's box in plan: farther in 3-D too.
    const double reach = t + margin;
    if (p.x < std::min(s.a.x, s.b.x) - reach || p.x > std::max(s.a.x, s.b.x) + reach ||
        p.y < std::min(s.a.y, s.b.y) - reach || p.y > std::max(s.a.y, s.b.y) + reach)
        return Verdict::Clear;
    const double dx = s.b.x - s.a.x, dy = s.b.y - s.a.y, dz = s.b.z - s.a.z;
    const double len = std::hypot(dx, dy);
    const double px = p.x - s.a.x, py = p.y - s.a.y, pz = p.z - s.a.z;
    double outside;  // > 0 outside the rectangle, < 0 inside
    if (len < 1e-9) {
        outside = std::max(std::abs(px), std::abs(py)) - t;
    } else {
        const double along = (px * dx + py * dy) / len;
        const double across = (-px * dy + py * dx) / len;
        outside = std::max({-t - along, along - (len + t), std::abs(across) - t});
    }
    const double len2 = dx * dx + dy * dy + dz * dz;
    const double u = len2 > 0 ? std::clamp((px * dx + py * dy + pz * dz) / len2, 0.0, 1.0) : 0.0;
    const double ex = px - u * dx, ey = py - u * dy, ez = pz - u * dz;
    const double dist = std::sqrt(ex * ex + ey * ey + ez * ez);
    if (outside < -margin && dist < t - margin) return Verdict::Captured;
    if (outside > margin || dist > t + margin) return Verdict::Clear;
    return Verdict::Unsure;
}

std::vector<RefSegment> reference_segments(const scene::Scene& s, const scene::ClassCodes& codes) {
    using K = scene::FeatureKind;
    const double k = s.units_per_meter();
    const std::pair<K, uint8_t> order[] = {
        {K::Crossarm, codes.crossarms},          {K::Primary, codes.primary_wires},
        {K::Secondary, codes.secondary_wires},   {K::Telecom, codes.telecom_wires},
        {K::Underbuilt, codes.underbuilt_wires}, {K::Guy, codes.guy_wires},
        {K::Service, codes.service_wires},
    };
    std::vector<RefSegment> out;
    for (const auto& [kind, code] : order) {
        const double t = (kind == K::Guy ? 0.2 : 0.3) * k;
        for (const auto& f : s.features())
            if (f.kind == kind)
                for (size_t i = 0; i + 1 < f.vertices.size(); ++i)
                    out.push_back({f.vertices[i], f.vertices[i + 1], t, code});
    }
    return out;
}

uint8_t written(uint8_t code) { return code == 12 ? 0 : code; }

// The class a point had before classification: ground and vegetation keep
// their true class, network points arrive unclassified.
uint8_t input_class(uint8_t truth) {
    return truth >= scene::kGround && truth <= scene::kHighVegetation ? truth : scene::kUnclassified;
}

struct Tally {
    uint64_t truth = 0, found = 0, both = 0;
};

struct SceneCase {
    const char* name;
    uint16_t epsg;
    uint64_t points;
    // Edits to the model's class codes (the scene's true classes stay).
    void (*codes)(scene::ClassCodes&);
};

void PrintTo(const SceneCase& c, std::ostream* os) { *os << c.name; }

class ClassifyScene : public ::testing::TestWithParam<SceneCase> {};

TEST_P(ClassifyScene, MatchesTheModelAndKeepsEverythingButTheClass) {
    const SceneCase& c = GetParam();
    const std::string dir = tevo::testing::scratch_dir(std::string("classify_scene_") + c.name);
    const std::string in = dir + "/in.copc.laz", out = dir + "/out.copc.laz";
    scene::SceneOptions opt;
    opt.points = c.points;
    opt.epsg = c.epsg;
    opt.seed = 7;
    auto s = write_scene_copc(opt, in);
    ASSERT_TRUE(s) << s.error();

    scene::ClassCodes codes = s->codes();
    c.codes(codes);
    app::Json model = scene_model(*s, in, out);
    model["classes"] = {{"poles", codes.poles},
                        {"primaryWires", codes.primary_wires},
                        {"secondaryWires", codes.secondary_wires},
                        {"telecomWires", codes.telecom_wires},
                        {"underbuiltWires", codes.underbuilt_wires},
                        {"guyWires", codes.guy_wires},
                        {"serviceWires", codes.service_wires},
                        {"crossarms", codes.crossarms}};

    auto app = std::make_shared<RecordingApp>();
    StderrCapture capture;
    auto answer = classify_from_model_command(app, app::Json{{"input", model}});
    const std::string err = capture.finish();
    ASSERT_TRUE(answer) << answer.error() << "\n" << err;
    EXPECT_EQ(*answer, app::Json(out));

    const auto segments = reference_segments(*s, codes);
    const double margin = 0.002 * s->units_per_meter();
    auto reader = copc::CopcReader::open(out);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->header().number_of_points, c.points);
    auto it = reader->query_points(copc::LodSelection::all(), copc::BoundsSelection::all());
    ASSERT_TRUE(it);

    std::map<uint8_t, Tally> tally;  // by true class of the network kinds
    const uint8_t pole_written = written(codes.poles);
    uint64_t n = 0, unsure = 0, wrong = 0, wire_hits = 0, pole_class = 0;
    las::Point p;
    for (;;) {
        auto got = it->next(p);
        ASSERT_TRUE(got);
        if (!*got) break;
        ++n;
        Verdict verdict = Verdict::Clear;
        const RefSegment* by = nullptr;
        for (const auto& seg : segments) {
            const Verdict v = judge(seg, p, margin);
            if (v == Verdict::Clear) continue;
            verdict = v;
            by = &seg;
            break;
        }
        const uint8_t before = input_class(p.user_data);
        bool ok = true;
        if (verdict == Verdict::Unsure) {
            ++unsure;
        } else if (verdict == Verdict::Captured) {
            ok = p.classification == written(by->code);
            ++wire_hits;
        } else {
            ok = p.classification == before || p.classification == pole_written;
            if (p.classification == pole_written && before != pole_written) ++pole_class;
        }
        if (!ok && ++wrong <= 5)
            ADD_FAILURE() << "point (" << p.x << ", " << p.y << ", " << p.z << ") truth " << int(p.user_data)
                          << " class " << int(p.classification);
        if (p.user_data != before) ++tally[p.user_data].truth;
        // Network kinds by the code written for them.
        const auto classes = {std::pair{s->codes().poles, codes.poles},
                              std::pair{s->codes().primary_wires, codes.primary_wires},
                              std::pair{s->codes().secondary_wires, codes.secondary_wires},
                              std::pair{s->codes().telecom_wires, codes.telecom_wires},
                              std::pair{s->codes().underbuilt_wires, codes.underbuilt_wires},
                              std::pair{s->codes().guy_wires, codes.guy_wires},
                              std::pair{s->codes().service_wires, codes.service_wires},
                              std::pair{s->codes().crossarms, codes.crossarms}};
        for (const auto& [truth, code] : classes) {
            if (p.classification != written(code) || written(code) == before) continue;
            ++tally[truth].found;
            if (p.user_data == truth) ++tally[truth].both;
        }
    }
    EXPECT_EQ(n, c.points);
    EXPECT_EQ(wrong, 0u);
    EXPECT_LT(unsure, c.points / 1000) << "too many points on a capture limit";

    // Precision and recall of each network kind against the true classes.
    const std::pair<uint8_t, const char*> kinds[] = {
        {s->codes().poles, "poles"},           {s->codes().crossarms, "crossarms"},
        {s->codes().primary_wires, "primary"}, {s->codes().secondary_wires, "secondary"},
        {s->codes().telecom_wires, "telecom"}, {s->codes().underbuilt_wires, "underbuilt"},
        {s->codes().guy_wires, "guy"},         {s->codes().service_wires, "service"},
    };
    std::printf("[%s] %llu points, %llu wire captures, %llu points on a limit\n", c.name,
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(wire_hits),
                static_cast<unsigned long long>(unsure));
    for (const auto& [truth, name] : kinds) {
        const Tally& t = tally[truth];
        const double precision = t.found ? double(t.both) / double(t.found) : 0;
        const double recall = t.truth ? double(t.both) / double(t.truth) : 0;
        std::printf("  %-10s true %6llu found %6llu precision %.4f recall %.4f\n", name,
                    static_cast<unsigned long long>(t.truth), static_cast<unsigned long long>(t.found), precision,
                    recall);
        if (t.truth < 20) continue;
        // Crossarms come first, so they take the pole tops and the wire ends
        // within their reach (crossarm precision near 0.85); poles lose the
        // points that wires and crossarms take (recall near 0.87). Wrong
        // units or a wrong projection drop these figures far below.
        EXPECT_GT(recall, 0.8) << name;
        EXPECT_GT(precision, 0.8) << name;
    }

    if (!tevo::testing::oracle_available()) return;
    auto verified = tevo::testing::run_oracle("verify-copc.mjs", {out});
    ASSERT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    // The input's field digests, read as plain LAZ.
    auto source = tevo::testing::run_oracle("digest-las.mjs", {in});
    ASSERT_EQ(source.exit_code, 0) << source.out << source.err;
    auto fields = verified.report["points"]["fieldDigests"];
    auto before = source.report["points"]["fieldDigests"];
    ASSERT_TRUE(fields.is_object());
    for (auto& [field, digest] : before.items()) {
        if (field == "classification") {
            EXPECT_NE(fields[field], digest) << "no class changed";
        } else {
            EXPECT_EQ(fields[field], digest) << field;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corridor, ClassifyScene,
                         ::testing::Values(SceneCase{"metres", 32610, 150000, [](scene::ClassCodes&) {}},
                                           SceneCase{"us_survey_feet", 2227, 100000, [](scene::ClassCodes&) {}},
                                           // Overlap (12) is written as 0; reserved and user codes pass unchanged.
                                           SceneCase{"overlap_and_user_codes", 32610, 60000,
                                                     [](scene::ClassCodes& k) {
                                                         k.telecom_wires = 12;
                                                         k.service_wires = 255;
                                                         k.guy_wires = 19;
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
