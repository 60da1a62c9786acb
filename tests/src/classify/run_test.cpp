// classify_from_model, cancel_classification and run_classification on one
// small corridor scene: the events and diagnostic lines of a run, model
// variants, cancellation at each of the run's looks at its flag, and the
// failures of each step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>

#include "classify_support.hpp"
#include "support/hierarchy_pages.hpp"
#include "support/laszip_record.hpp"
#include "support/oracle.hpp"
#include "tevo/classify/commands.hpp"
#include "tevo/classify/input.hpp"
#include "tevo/classify/pipeline.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/pipeline/cancel_flags.hpp"

using namespace tevo;
using namespace tevo::classify;
using namespace tevo::classify::testing;
namespace fs = std::filesystem;
namespace scene = tevo::bench::scene;

namespace {

// With the 50,000-point streaming interval, 60,000 points give one event at 50,000 and one at the
// end, as the small-run test expects.
constexpr uint64_t kPoints = 60000;

// Writes the scene file once per suite and shares it across every test. Each test writes its
// outputs and damaged copies under its own names, so cases never overwrite the shared input or
// each other.
class ClassifyRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One directory per process: ctest runs each case in a process of its own, side by side.
        dir_ = tevo::testing::scratch_dir("classify_run_" + std::to_string(::getpid()));
        in_ = dir_ + "/corridor.copc.laz";
        scene::SceneOptions opt;
        opt.points = kPoints;
        // A fixed seed makes the scene, and so its counts and classes, the same on every run.
        opt.seed = 3;
        auto s = write_scene_copc(opt, in_);
        ASSERT_TRUE(s) << s.error();
        // The scene is kept so that scene_model and the segment count can read its features.
        scene_.emplace(std::move(*s));
    }
    static void TearDownTestSuite() {
        // The scene is released before the directory is removed. Removal errors are collected in
        // ec and ignored, so teardown cannot fail the suite.
        scene_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string out_path(const std::string& name) const { return dir_ + "/" + name + ".copc.laz"; }
    // Builds the classify input JSON for the shared scene's features with the given input and
    // output paths.
    app::Json model(const std::string& out) const { return scene_model(*scene_, in_, out); }

    struct Run {
        app::CommandResult answer;
        std::vector<app::Json> events;
        std::string err;
    };
    // Runs the command with a fresh recording app and captures stderr for the diagnostic lines.
    // on_event lets a case act at a chosen event while the run is still going, for example to
    // cancel or to change the input file. It returns the answer, the events and the captured text
    // together.
    Run classify(const app::Json& input, std::function<void(const app::Json&)> on_event = {}) const {
        auto app = std::make_shared<RecordingApp>();
        app->on_event = std::move(on_event);
        // The capture starts before the command, so every line the run writes is caught until
        // finish.
        StderrCapture capture;
        auto answer = classify_from_model_command(app, app::Json{{"input", input}});
        return Run{std::move(answer), app->events(), capture.finish()};
    }

    static inline std::string dir_, in_;
    static inline std::optional<scene::Scene> scene_;
};

// Calls `use` with every point of a COPC file, in the file's order.
template <class Use>
void for_each_point(const std::string& path, Use&& use) {
    // If the file does not open, nothing is visited, and a caller that counts points sees zero.
    auto reader = copc::CopcReader::open(path);
    if (!reader) return;
    // Selects every level and all bounds, so the whole file is read.
    auto it = reader->query_points(copc::LodSelection::all(), copc::BoundsSelection::all());
    las::Point p;
    for (; it;) {
        auto got = it->next(p);
        // next yields an error or false at the end; either one stops the loop.
        if (!got || !*got) break;
        use(p);
    }
}

// Classes of the output by the true class in user data, and the input class
// each point had (ground and vegetation their truth, the network 1).
std::vector<std::pair<uint8_t, uint8_t>> output_classes(const std::string& path) {
    std::vector<std::pair<uint8_t, uint8_t>> out;
    // Each pair is (user data, which holds the true class, and the class written).
    for_each_point(path, [&](const las::Point& p) { out.emplace_back(p.user_data, p.classification); });
    return out;
}

// Ground through high vegetation keep their truth in the input; every other point, including the
// network, enters as unclassified.
uint8_t input_class(uint8_t truth) {
    return truth >= scene::kGround && truth <= scene::kHighVegetation ? truth : scene::kUnclassified;
}

TEST_F(ClassifyRun, EventsAndDiagnosticsOfASmallRun) {
    const std::string out = out_path("small");
    auto run = classify(model(out));
    ASSERT_TRUE(run.answer) << run.answer.error() << "\n" << run.err;
    EXPECT_EQ(*run.answer, app::Json(out));

    // Phase 1's key count appears in both its line and its event.
    const auto phase1 = lines_with_prefix(run.err, "[classify] Phase 1 complete: ");
    ASSERT_EQ(phase1.size(), 1u) << run.err;
    std::vector<std::string> m;
    // like captures the `%` parts into m; m[0] is the key count, reused below in the Phase 1
    // event's message.
    ASSERT_TRUE(like(phase1[0], "[classify] Phase 1 complete: % pole points in HashSet", &m));
    const std::string keys = m[0];
    // More than 100 keys shows that Phase 1 actually captured pole points.
    EXPECT_GT(std::stoull(keys), 100u);

    // 60,000 points: interval 50,000, so one event there (25 + 58) and one at the end.
    const std::vector<std::pair<uint32_t, std::string>> want = {
        {0, "Opening input file..."},
        {2, "Setting up coordinate projection..."},
        {5, "Transforming feature coordinates..."},
        {8, "Phase 1: Classifying poles..."},
        {20, "Phase 1 complete: " + keys + " pole points classified"},
        {22, "Phase 2: Building wire index..."},
        {25, "Phase 2: Streaming 60000 points..."},
        {83, "Classifying & writing: 0.1M / 0.1M points"},
        {95, "Classifying & writing: 0.1M / 0.1M points"},
        {100, "Classification complete: " + out},
    };
    // Events are compared as dumped text, so the key order and the exact message form both count.
    ASSERT_EQ(run.events.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        app::Json expect = {{"file", in_},
                            {"percent", want[i].first},
                            {"status", i + 1 == want.size() ? "done" : "classifying"},
                            {"message", want[i].second}};
        EXPECT_EQ(run.events[i].dump(), expect.dump());
    }

    // Diagnostic lines in their order; the hit lines come among the streaming ones.
    const auto lines = lines_with_prefix(run.err, "[");
    // The `%` and `$` marks stand for the varying numbers; the literal parts must match in this
    // order. The three `[poles]` lines are one per pole of the scene.
    const std::vector<std::string> patterns = {
        "[classify] File bounds: x=[$, $] y=[$, $] z=[$, $]",
        "[classify] units_per_meter=1.000000, pole_distance=0.2000, wire_distance=0.3000",
        "[classify] Input: 3 poles, 6 primary wires, 2 guy wires, 3 crossarms",
        "[classify] First pole (EPSG:4979): [[-122.%, 4%, %], [-122.%, 4%, %]]",
        "[classify] First pole (file CRS): [\"($, $, $)\", \"($, $, $)\"]",
        "[poles] Pole bbox query returned % points, % inside polygon",
        "[poles] Pole bbox query returned % points, % inside polygon",
        "[poles] Pole bbox query returned % points, % inside polygon",
        "[classify] Phase 1 complete: % pole points in HashSet",
        "[classify] Total wire/crossarm segments: %",
        "[classify] First segment: ($,$,$) -> ($,$,$), threshold=0.3000",
        "[classify] First point coords: ($, $, $)",
        "[classify] Phase 2 complete: % pole hits, % wire hits out of 60000 total points",
    };
    std::vector<std::string> rest;
    int pole_hits = 0, wire_hits = 0;
    // Hit lines are numbered and checked as they come; all other lines must match the patterns in
    // order.
    for (const auto& l : lines) {
        if (l.rfind("[classify] Pole hit #", 0) == 0) {
            EXPECT_TRUE(like(l, "[classify] Pole hit #" + std::to_string(++pole_hits) + ": ($, $, $)")) << l;
        } else if (l.rfind("[classify] Wire hit #", 0) == 0) {
            std::vector<std::string> n;
            ASSERT_TRUE(like(l, "[classify] Wire hit #" + std::to_string(++wire_hits) + " (class %): ($, $, $)", &n))
                << l;
            const int code = std::stoi(n[0]);
            // Only the codes counted as wire classes here and below may appear in a wire hit.
            EXPECT_TRUE(code == 14 || code == 16 || (code >= 20 && code <= 24)) << l;
        } else {
            rest.push_back(l);
        }
    }
    EXPECT_EQ(pole_hits, 3);
    EXPECT_EQ(wire_hits, 3);
    ASSERT_EQ(rest.size(), patterns.size()) << run.err;
    for (size_t i = 0; i < patterns.size(); ++i) EXPECT_TRUE(like(rest[i], patterns[i])) << rest[i];

    // The segment count is the sum over the seven lists of (vertices - 1).
    size_t segments = 0;
    // A feature with n vertices gives n - 1 segments; poles are not segments.
    for (const auto& f : scene_->features())
        if (f.kind != scene::FeatureKind::Pole) segments += f.vertices.size() - 1;
    EXPECT_EQ(lines_with_prefix(run.err, "[classify] Total wire/crossarm segments: ")[0],
              "[classify] Total wire/crossarm segments: " + std::to_string(segments));

    // The hit counts of the closing line match the classes written.
    const auto last = lines_with_prefix(run.err, "[classify] Phase 2 complete: ");
    ASSERT_TRUE(like(last[0], "[classify] Phase 2 complete: % pole hits, % wire hits out of *", &m));
    const uint64_t reported_poles = std::stoull(m[0]), reported_wires = std::stoull(m[1]);
    uint64_t pole_class = 0, wire_class = 0;
    // Output classes are counted: 15 as pole class, the codes checked above as wire classes.
    for (const auto& [truth, cls] : output_classes(out)) {
        (void)truth;
        if (cls == 15) ++pole_class;
        if (cls == 14 || cls == 16 || (cls >= 20 && cls <= 24)) ++wire_class;
    }
    // Wire hits match the wire-coded points exactly. A point counted as a pole hit can be written
    // with a wire code, so pole hits lie between the pole-class count and the pole-plus-wire
    // count.
    EXPECT_EQ(wire_class, reported_wires);
    EXPECT_LE(pole_class, reported_poles);
    EXPECT_LE(reported_poles, pole_class + wire_class);
}

TEST_F(ClassifyRun, ModelVariants) {
    struct Case {
        const char* name;
        std::function<void(app::Json&)> edit;
        std::function<void(const std::string& err, const std::string& out)> check;
    };
    const char* lists[] = {"poles",           "primaryWires", "secondaryWires", "telecomWires",
                           "underbuiltWires", "guyWires",     "serviceWires",   "crossarms"};
    const Case cases[] = {
        {"empty model writes every class unchanged",
         [&](app::Json& j) {
             // All eight feature lists are emptied while the codes stay, so nothing can be
             // captured.
             for (const char* l : lists) j[l] = app::Json::array();
         },
         [](const std::string& err, const std::string& out) {
             EXPECT_TRUE(lines_with_prefix(err, "[classify] First pole").empty());
             EXPECT_TRUE(lines_with_prefix(err, "[classify] First segment").empty());
             EXPECT_TRUE(lines_with_prefix(err, "[poles]").empty());
             EXPECT_EQ(lines_with_prefix(err, "[classify] Input: ")[0],
                       "[classify] Input: 0 poles, 0 primary wires, 0 guy wires, 0 crossarms");
             EXPECT_EQ(lines_with_prefix(err, "[classify] Total wire/crossarm segments: ")[0],
                       "[classify] Total wire/crossarm segments: 0");
             EXPECT_EQ(lines_with_prefix(err, "[classify] Phase 2 complete: ")[0],
                       "[classify] Phase 2 complete: 0 pole hits, 0 wire hits out of 60000 total points");
             // With no features, every point keeps the class it had in the input.
             const auto classes = output_classes(out);
             EXPECT_EQ(classes.size(), kPoints);
             for (const auto& [truth, cls] : classes) ASSERT_EQ(cls, input_class(truth));
         }},
        {"pole without vertices first, then one of five vertices",
         [](app::Json& j) {
             // five is poles[1] with three copies of the first vertex of poles[0] appended. The
             // new list is an empty pole, then five, then a one-vertex pole.
             app::Json five = j["poles"][1];
             five.push_back(j["poles"][0][0]);
             five.push_back(j["poles"][0][0]);
             five.push_back(j["poles"][0][0]);
             j["poles"] = app::Json::array({app::Json::array(), five, app::Json::array({five[0]})});
         },
         [](const std::string& err, const std::string&) {
             // The first pole logged is the empty one, so both first-pole lines print an empty
             // list.
             EXPECT_EQ(lines_with_prefix(err, "[classify] First pole (EPSG:4979): ")[0],
                       "[classify] First pole (EPSG:4979): []");
             EXPECT_EQ(lines_with_prefix(err, "[classify] First pole (file CRS): ")[0],
                       "[classify] First pole (file CRS): []");
             // Only the pole with two or more vertices is queried.
             EXPECT_EQ(lines_with_prefix(err, "[poles]").size(), 1u);
         }},
        {"number forms of the received pole",
         [](app::Json& j) { j["poles"] = app::Json::parse("[[[-122.5, 45, 100], [-122.5, 45.0, 0.00001]]]"); },
         [](const std::string& err, const std::string&) {
             // The received numbers are printed in float form: 45 as 45.0, 100 as 100.0 and
             // 0.00001 as 1e-5. The projected heights use two decimals.
             EXPECT_EQ(lines_with_prefix(err, "[classify] First pole (EPSG:4979): ")[0],
                       "[classify] First pole (EPSG:4979): [[-122.5, 45.0, 100.0], [-122.5, 45.0, 1e-5]]");
             const auto projected = lines_with_prefix(err, "[classify] First pole (file CRS): ");
             EXPECT_TRUE(like(projected[0], "*: [\"($, $, 100.00)\", \"($, $, 0.00)\"]")) << projected[0];
         }},
        {"overlap code everywhere writes class 0 and logs 12",
         [](app::Json& j) {
             // Every list maps to 12, given as an 8-element array.
             j["classes"] = app::Json::array({12, 12, 12, 12, 12, 12, 12, 12});
         },
         [](const std::string& err, const std::string& out) {
             // The hit line logs code 12, but the file below never holds 12: those points are
             // written as 0.
             const auto hits = lines_with_prefix(err, "[classify] Wire hit #1 ");
             ASSERT_EQ(hits.size(), 1u);
             EXPECT_EQ(hits[0].rfind("[classify] Wire hit #1 (class 12): ", 0), 0u) << hits[0];
             uint64_t zero = 0;
             for (const auto& [truth, cls] : output_classes(out)) {
                 EXPECT_NE(cls, 12);
                 if (cls == 0) {
                     ++zero;
                     // Ground points are never captured, so none of them becomes 0.
                     EXPECT_NE(truth, scene::kGround);
                 } else {
                     EXPECT_EQ(cls, input_class(truth));
                 }
             }
             // More than one point in twenty, over 3,000 of 60,000, must have been captured.
             EXPECT_GT(zero, kPoints / 20);
         }},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate output file for each case keeps the checks of one case from reading another's
        // result.
        const std::string out = out_path("variant" + std::to_string(i++));
        app::Json j = model(out);
        c.edit(j);
        auto run = classify(j);
        ASSERT_TRUE(run.answer) << run.answer.error();
        EXPECT_EQ(run.events.back()["status"], "done");
        c.check(run.err, out);
    }
}

TEST_F(ClassifyRun, CancelCountsOnlyUpToTheEndOfPhaseOne) {
    struct Case {
        const char* name;
        std::optional<uint32_t> at;  // cancel when the event of this percent is sent
        bool cancelled;
    };
    const Case cases[] = {
        {"before the run starts (reset by the command)", std::nullopt, false},
        {"while the features are transformed", 5, true},
        {"at the start of Phase 1", 8, true},
        {"after Phase 1", 20, true},
        {"while the wire index is built", 22, false},
        {"while the points stream", 83, false},
    };
    // The flags are process-wide and keyed by input path, so the run is found by in_.
    auto& flags = pipeline::classification_cancel_flags();
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = out_path("cancel" + std::to_string(i++));
        // Without a percent, the flag is set before the command starts. The command clears it, so
        // the run completes.
        if (!c.at) flags.set(in_, true);
        auto run = classify(model(out), [&](const app::Json& e) {
            // Setting the flag from the event callback cancels while the run is at that step.
            if (c.at && e["percent"] == *c.at) flags.set(in_, true);
        });
        // A cancelled run ends on the event at which the flag was set and leaves no output.
        // Cancels set at 22 or 83 come after Phase 1's last look, so those runs finish.
        if (c.cancelled) {
            ASSERT_FALSE(run.answer);
            EXPECT_EQ(run.answer.error(), "Classification cancelled");
            EXPECT_EQ(run.events.back()["percent"], *c.at);
            EXPECT_FALSE(fs::exists(out));
        } else {
            ASSERT_TRUE(run.answer) << run.answer.error();
            EXPECT_EQ(run.events.back()["percent"], 100);
            EXPECT_EQ(output_classes(out).size(), kPoints);
        }
        // Phase 1 looks before each pole: a cancel at its start reads no pole.
        if (c.at == 8u) {
            EXPECT_TRUE(lines_with_prefix(run.err, "[poles]").empty());
        }
        // Every run, cancelled or not, removes its entry.
        EXPECT_FALSE(flags.is_set(in_));  // the entry is gone after every run
    }
}

// Sets the point count stored at the head of a node's layered chunk to 0, so
// that reading the node fails.
void break_root_chunk(const std::string& path) {
    // The root node's chunk starts with one raw point record; the 4-byte count sits right after
    // it, one point-format length past the chunk start.
    uint64_t at = 0;
    {
        auto reader = copc::CopcReader::open(path);
        ASSERT_TRUE(reader);
        const auto& root = reader->hierarchy().at(copc::VoxelKey{0, 0, 0, 0});
        at = reader->base_offset() + root.offset + reader->header().point_format.len();
    }
    // Opening with both in and out keeps the file's contents instead of truncating it.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    const char zero[4] = {0, 0, 0, 0};
    f.write(zero, 4);
    ASSERT_TRUE(f.good());
}

TEST_F(ClassifyRun, FailuresEndTheRunWithTheirText) {
    const std::string broken = dir_ + "/broken.copc.laz";
    // The damage goes into a copy, so the shared input stays readable for other tests.
    fs::copy_file(in_, broken, fs::copy_options::overwrite_existing);
    break_root_chunk(broken);
    const std::string geographic = tevo::testing::fixture("pdal/autzen_clip_4326.copc.laz");

    struct Case {
        const char* name;
        std::function<void(app::Json&)> edit;
        std::string want_prefix;
        // events are the percents expected before the failure, in order.
        std::vector<uint32_t> events;
    };
    const Case cases[] = {
        {"missing input",
         [&](app::Json& j) { j["inputPath"] = dir_ + "/missing.copc.laz"; },
         "Input file not found: " + dir_ + "/missing.copc.laz",
         {}},
        {"directory as input", [&](app::Json& j) { j["inputPath"] = dir_; }, "Failed to open COPC file: ", {0}},
        {"geographic file system",
         [&](app::Json& j) { j["inputPath"] = geographic; },
         "EPSG:4326 is a geographic coordinate system",
         {0, 2}},
        {"output name without .copc.laz",
         [&](app::Json& j) { j["outputPath"] = dir_ + "/out.laz"; },
         "Failed to create output file: ",
         {0, 2, 5, 8, 20, 22, 25}},
        {"pole box beyond the stored coordinate range",
         [](app::Json& j) { j["poles"] = app::Json::parse("[[[-122.5, 45, 0], [-122.5, 45, 1e8]]]"); },
         "Failed to query pole region: ",
         {0, 2, 5, 8}},
        {"unreadable chunk in a pole's region",
         [&](app::Json& j) { j["inputPath"] = broken; },
         "Failed to read pole region points: ",
         {0, 2, 5, 8}},
        {"unreadable chunk in the streaming pass",
         [&](app::Json& j) {
             // With no poles, Phase 1 reads nothing, and the broken chunk is first met in the
             // streaming pass.
             j["inputPath"] = broken;
             j["poles"] = app::Json::array();
         },
         "Failed to read input points: ",
         {0, 2, 5, 8, 20, 22, 25}},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = out_path("failure" + std::to_string(i++));
        app::Json j = model(out);
        c.edit(j);
        auto input = decode_classify_input(j);
        ASSERT_TRUE(input);
        auto app = std::make_shared<RecordingApp>();
        StderrCapture capture;
        // The run is called directly with the key "key", bypassing the command and its cancel-flag
        // handling.
        auto result = run_classification(app, std::move(*input), "key");
        const std::string err = capture.finish();
        ASSERT_FALSE(result) << err;
        EXPECT_EQ(result.error().rfind(c.want_prefix, 0), 0u) << result.error();
        // The fixed steps up to the failure; a failure while streaming may
        // follow streaming events, but never the closing one.
        const auto sent = app->percents();
        ASSERT_GE(sent.size(), c.events.size());
        EXPECT_EQ(std::vector<uint32_t>(sent.begin(), sent.begin() + c.events.size()), c.events);
        // Any events beyond the fixed list are streaming ones, between 26 and 95. They are allowed
        // only when the list ends at 25.
        for (size_t k = c.events.size(); k < sent.size(); ++k) {
            EXPECT_EQ(c.events.back(), 25u);
            EXPECT_GT(sent[k], 25u);
            EXPECT_LE(sent[k], 95u);
        }
        // No file is left that could pass for a classified copy.
        EXPECT_FALSE(fs::exists(out));
        // out.laz is the output of the bad-name case; it must not exist either.
        EXPECT_FALSE(fs::exists(dir_ + "/out.laz"));
    }
}

TEST_F(ClassifyRun, AHierarchyThatMissesPointsFailsTheRun) {
    // The streaming pass reads every node: a hierarchy that accounts for
    // fewer (or more) points than the header would pass off a part of the
    // file as the whole of it.
    std::vector<copc::Entry> entries;
    uint64_t page = 0;
    {
        auto reader = copc::CopcReader::open(in_);
        ASSERT_TRUE(reader);
        // The root page's file offset is the reader's base offset plus the info record's
        // root_hier_offset.
        page = reader->base_offset() + reader->info().root_hier_offset;
        for (const auto& [key, e] : reader->hierarchy())
            if (e.point_count > 0 && e.key.level > 0) entries.push_back(e);
        ASSERT_GE(entries.size(), 2u);
    }
    const std::vector<uint8_t> original = [&] {
        std::ifstream f(in_, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }();
    // Where an entry sits in the root page.
    const auto entry_at = [&](const copc::Entry& e) {
        // The page holds 32-byte entries: a 16-byte key, an 8-byte offset at 16, a byte size at 24
        // and a point count at 28. An entry is found by its offset.
        for (size_t at = page; at + 32 <= original.size(); at += 32)
            if (bytes::load<uint64_t>(&original[at + 16]) == e.offset) return at;
        ADD_FAILURE() << "entry not found";
        return size_t{0};
    };
    // These are the 375-byte LAS 1.4 header and the 54-byte VLR header, followed by offset 48 in
    // the info record. After the five 8-byte values and root_hier_offset, that offset holds
    // root_hier_size.
    const size_t info_hier_size = 375 + 54 + 48;  // root_hier_size in the COPC info record
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* error;
    };
    const Case cases[] = {
        {"a node's point count set to 0",
         [&](std::vector<uint8_t>& f) { bytes::store<int32_t>(&f[entry_at(entries[0]) + 28], 0); },
         "the hierarchy accounts for "},
        {"a key listed twice",
         [&](std::vector<uint8_t>& f) {
             const auto& k = entries[0].key;
             const int32_t key[4] = {k.level, k.x, k.y, k.z};
             // entries[1]'s key becomes entries[0]'s, so one key appears twice in the page.
             for (int i = 0; i < 4; ++i) bytes::store<int32_t>(&f[entry_at(entries[1]) + 4 * i], key[i]);
         },
         "the hierarchy lists node "},
        {"the page cut before its last entry",
         [&](std::vector<uint8_t>& f) {
             // The page size shrinks by one 32-byte entry, dropping the last entry and its points.
             bytes::store<uint64_t>(&f[info_hier_size], bytes::load<uint64_t>(&f[info_hier_size]) - 32);
         },
         "the hierarchy accounts for "},
        {"the header announcing one point more",
         [](std::vector<uint8_t>& f) { bytes::store<uint64_t>(&f[247], bytes::load<uint64_t>(&f[247]) + 1); },
         "the hierarchy accounts for "},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir_ + "/hierarchy" + std::to_string(serial) + ".copc.laz";
        const std::string out = out_path("hierarchy_out" + std::to_string(serial++));
        std::vector<uint8_t> bytes = original;
        // Each case damages its own copy of the original bytes.
        c.damage(bytes);
        {
            std::ofstream f(in, std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        app::Json j = model(out);
        j["inputPath"] = in;
        const Run run = classify(j);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(run.answer);
        // This skips reading error() from a run that unexpectedly succeeded.
        if (run.answer) continue;
        EXPECT_EQ(run.answer.error().rfind(std::string("Failed to read input points: ") + c.error, 0), 0u)
            << run.answer.error();
    }
}

// Other writers split the hierarchy into pages and write the root page last
// or anywhere: the classification reads the same points and classifies them
// the same.
TEST_F(ClassifyRun, HierarchiesPagedAsOtherWritersPageThemClassifyTheSame) {
    auto classes_of = [&](const std::string& in, const std::string& out, std::string* phase2) {
        app::Json j = model(out);
        j["inputPath"] = in;
        const Run run = classify(j);
        EXPECT_TRUE(run.answer) << run.answer.error();
        *phase2 = lines_with_prefix(run.err, "[classify] Phase 2 complete: ").at(0);
        auto classes = output_classes(out);
        // Sorting removes any change in point order that a different page layout brings.
        std::sort(classes.begin(), classes.end());
        return classes;
    };
    std::string want_phase2;
    const auto want = classes_of(in_, out_path("paged_reference"), &want_phase2);
    ASSERT_EQ(want.size(), kPoints);
    using tevo::testing::PageLayout;
    using tevo::testing::PageOrder;
    const PageLayout layouts[] = {
        {{1}, 0, PageOrder::ChildrenFirst},
        {{1, 2}, 0, PageOrder::Shuffled, 5, 16384},
    };
    int serial = 0;
    for (const PageLayout& layout : layouts) {
        const std::string in = dir_ + "/paged" + std::to_string(serial) + ".copc.laz";
        fs::copy_file(in_, in, fs::copy_options::overwrite_existing);
        // The relayed file must have more than two pages, or paging would go unexercised.
        ASSERT_GT(tevo::testing::relay_hierarchy(in, layout).pages, 2u);
        std::string phase2;
        EXPECT_EQ(classes_of(in, out_path("paged_out" + std::to_string(serial++)), &phase2), want);
        // An identical Phase 2 line means identical hit counts.
        EXPECT_EQ(phase2, want_phase2);
    }
}

TEST_F(ClassifyRun, ACopcFileWhoseLaszipRecordSaysChunkSizeZeroIsClassified) {
    // Some writers mark the variable chunks of COPC files with chunk size 0.
    const std::string zero = tevo::testing::with_laszip_chunk_size(in_, dir_ + "/zero-chunks.copc.laz", 0);
    const std::string want_out = out_path("as_written"), zero_out = out_path("zero_chunks");
    auto want = classify(model(want_out));
    ASSERT_TRUE(want.answer) << want.answer.error();
    auto run = classify(scene_model(*scene_, zero, zero_out));
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(*run.answer, app::Json(zero_out));
    auto classes = output_classes(zero_out), want_classes = output_classes(want_out);
    ASSERT_EQ(classes.size(), kPoints);
    // Both lists are sorted, so only the multiset of (truth, class) pairs is compared.
    std::sort(classes.begin(), classes.end());
    std::sort(want_classes.begin(), want_classes.end());
    EXPECT_EQ(classes, want_classes);
}

// Every point of a classified file, in a fixed order: x, y, z, true class
// (user data) and the class written.
std::vector<std::tuple<double, double, double, uint8_t, uint8_t>> sorted_points(const std::string& path) {
    std::vector<std::tuple<double, double, double, uint8_t, uint8_t>> out;
    for_each_point(path,
                   [&](const las::Point& p) { out.emplace_back(p.x, p.y, p.z, p.user_data, p.classification); });
    // Sorting fixes the order, so files written from differently laid-out inputs compare point by
    // point.
    std::sort(out.begin(), out.end());
    return out;
}

// A copy of `from` at `to`, its header's box faces (max x, min x, max y,
// min y, max z, min z) set to `faces`.
void copy_with_box(const std::string& from, const std::string& to, const std::array<double, 6>& faces) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    std::fstream f(to, std::ios::in | std::ios::out | std::ios::binary);
    for (int i = 0; i < 6; ++i) {
        // Max X starts at byte 179 of the LAS header; the six doubles follow in the order of
        // faces.
        f.seekp(179 + 8 * i);
        f.write(reinterpret_cast<const char*>(&faces[i]), sizeof(double));
    }
    ASSERT_TRUE(f.good());
}

// Header boxes tighter than the points, by 1e-9 to 1 unit on every face, and
// one whose maximum y cuts the corridor in two: every point is kept and every
// wire captures what it captures with the true box.
TEST_F(ClassifyRun, HeaderBoxesTighterThanThePointsChangeNoCapture) {
    const std::string reference_out = out_path("box_reference");
    const Run reference = classify(model(reference_out));
    ASSERT_TRUE(reference.answer) << reference.answer.error();
    const auto expected = sorted_points(reference_out);
    ASSERT_EQ(expected.size(), kPoints);
    las::Bounds b;
    {
        auto reader = copc::CopcReader::open(in_);
        ASSERT_TRUE(reader);
        b = reader->header().bounds;
    }
    struct Case {
        std::string name;
        std::array<double, 6> faces;
    };
    std::vector<Case> cases;
    for (double by : {1e-9, 1e-6, 1.0})
        cases.push_back({"every face by " + std::to_string(by),
                         {b.max.x - by, b.min.x + by, b.max.y - by, b.min.y + by, b.max.z - by, b.min.z + by}});
    // The maximum y set halfway leaves about half the corridor's y range outside the box.
    cases.push_back({"maximum y halfway", {b.max.x, b.min.x, (b.min.y + b.max.y) / 2, b.min.y, b.max.z, b.min.z}});
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir_ + "/box" + std::to_string(serial) + ".copc.laz";
        const std::string out = out_path("box_out" + std::to_string(serial++));
        copy_with_box(in_, in, c.faces);
        const Run run = classify(scene_model(*scene_, in, out));
        ASSERT_TRUE(run.answer) << run.answer.error();
        for (const auto& e : run.events) EXPECT_NE(e["percent"], 96) << e.dump();
        EXPECT_EQ(lines_with_prefix(run.err, "[classify] Phase 2 complete: "),
                  lines_with_prefix(reference.err, "[classify] Phase 2 complete: "));
        // Every point's coordinates, truth and written class must match the reference run.
        EXPECT_TRUE(sorted_points(out) == expected);
        // The output's box holds the points, not the whole cube that held them:
        // it lies within the true box.
        const las::Bounds got = copc::CopcReader::open(out)->header().bounds;
        // The output's box must lie within the true box on all six faces.
        EXPECT_TRUE(got.min.x >= b.min.x && got.min.y >= b.min.y && got.min.z >= b.min.z && got.max.x <= b.max.x &&
                    got.max.y <= b.max.y && got.max.z <= b.max.z);
        if (tevo::testing::oracle_available()) {
            auto same = tevo::testing::run_oracle("compare.mjs", {reference_out, out});
            EXPECT_EQ(same.exit_code, 0) << same.out << same.err;
        }
    }
}

// The input replaced or written to between the two phases, or while Phase 2
// reads it: the run fails with its text and leaves no output.
TEST_F(ClassifyRun, AnInputThatChangesDuringTheRunFailsIt) {
    const std::string other = dir_ + "/other.copc.laz";
    {
        scene::SceneOptions opt;
        opt.points = 20000;
        opt.seed = 4;
        ASSERT_TRUE(write_scene_copc(opt, other));
    }
    struct Case {
        const char* name;
        uint32_t at;  // the event's percent
        std::function<void(const std::string&)> change;
    };
    // The cases cover a replacement by rename, an overwrite in place, and a byte appended either
    // before the second opening at 25 or during streaming at 83.
    const Case cases[] = {
        {"replaced after Phase 1", 20,
         [&](const std::string& in) {
             fs::copy_file(other, in + ".new");
             fs::rename(in + ".new", in);
         }},
        {"rewritten in place after Phase 1", 20,
         [&](const std::string& in) { fs::copy_file(other, in, fs::copy_options::overwrite_existing); }},
        {"grown before the second opening", 25, [](const std::string& in) { std::ofstream(in, std::ios::app) << "x"; }},
        {"grown while the points stream", 83, [](const std::string& in) { std::ofstream(in, std::ios::app) << "x"; }},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir_ + "/changing" + std::to_string(serial) + ".copc.laz";
        const std::string out = out_path("changing_out" + std::to_string(serial++));
        fs::copy_file(in_, in, fs::copy_options::overwrite_existing);
        // changed makes the edit happen once, even if a later event repeats the percent.
        bool changed = false;
        const Run run = classify(scene_model(*scene_, in, out), [&](const app::Json& e) {
            if (!changed && e["percent"] == c.at) {
                c.change(in);
                changed = true;
            }
        });
        ASSERT_TRUE(changed);
        ASSERT_FALSE(run.answer);
        // The error names the input path that changed.
        EXPECT_EQ(run.answer.error(), "Input file changed during classification: " + in);
        EXPECT_NE(run.events.back()["status"], "done");
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(ClassifyRun, CommandsDecodeBeforeTouchingAnyFlag) {
    auto& flags = pipeline::classification_cancel_flags();
    auto app = std::make_shared<RecordingApp>();
    const std::string key = dir_ + "/flagged.copc.laz";

    // An argument object without `input` fails with the command's own message.
    auto missing = classify_from_model_command(app, app::Json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `input` for command `classify_from_model`: command classify_from_model missing required "
              "key input");

    // A cancel for a path nobody classifies answers null, twice.
    for (int k = 0; k < 2; ++k) {
        auto cancel = cancel_classification_command(app, app::Json{{"inputPath", key}});
        ASSERT_TRUE(cancel);
        EXPECT_TRUE(cancel->is_null());
    }
    EXPECT_TRUE(flags.is_set(key));
    // A non-string path is rejected with the argument error prefix.
    auto bad_cancel = cancel_classification_command(app, app::Json{{"inputPath", 5}});
    ASSERT_FALSE(bad_cancel);
    EXPECT_EQ(bad_cancel.error().rfind("invalid args `inputPath` for command `cancel_classification`: ", 0), 0u);

    // An input that does not decode leaves the earlier flag as it was.
    app::Json j = model(out_path("never"));
    j["inputPath"] = key;
    j.erase("classes");
    // Decoding fails before the flags are touched, so the earlier flag survives and no event is
    // sent.
    auto bad = classify_from_model_command(app, app::Json{{"input", j}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid args `input` for command `classify_from_model`: missing field `classes`");
    EXPECT_TRUE(flags.is_set(key));
    EXPECT_TRUE(app->events().empty());
    // The flag is removed so it cannot cancel a later run on this key.
    flags.erase(key);
}

}  // namespace
