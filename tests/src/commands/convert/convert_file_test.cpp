// convert_file end to end on small files made in the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
// GCC 12 at -O2 with the sanitizers reports a false maybe-uninitialized
// inside libstdc++'s regex compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <thread>

#include "convert_test_support.hpp"
#include "support/oracle.hpp"
#include "test_las.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/pipeline/cancel_flags.hpp"

namespace tevo::convert {
namespace {

namespace fs = std::filesystem;
using app::Json;
using testing::convert;
using testing::files_ending;

// Dumps on one line, the same way event_text does, so events and expected texts compare as plain
// strings.
std::string compact(const Json& j) { return j.dump(); }

// Builds the expected text of one progress event from its six fields, for comparison through
// compact.
std::string event_text(uint32_t percent, uint64_t done, uint64_t total, const std::string& status,
                       const std::string& file, const std::string& message) {
    Json j = Json::object();
    j["file"] = file;
    j["percent"] = percent;
    j["pointsProcessed"] = done;
    j["totalPoints"] = total;
    j["status"] = status;
    j["message"] = message;
    return j.dump();
}

// A 5,000-point format-6 file in EPSG 32610 with exact header bounds.
std::string small_file(const std::string& dir, const std::string& name = "small.las", uint64_t n = 5000) {
    const std::string path = dir + "/" + name;
    auto s = testing::write_las(path, 6, n, {testing::wkt_record(testing::epsg_wkt(32610))},
                                testing::grid_points(500000, 4000000, 10));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void; a failed write is recorded and the path is still returned.
    EXPECT_TRUE(s) << s.error();
    return path;
}

TEST(ConvertFile, SmallDirectRunSendsTheWholeSequence) {
    const std::string dir = testing::scratch_dir("convert_small_direct");
    const std::string in = small_file(dir);
    const std::string out = dir + "/small.copc.laz";
    auto run = convert(Json{{"inputPath", in}});
    ASSERT_TRUE(run.result) << run.result.error();
    // With no outputPath, the result is the input's directory and stem with the .copc.laz
    // extension.
    EXPECT_EQ(compact(*run.result), Json(out).dump());
    // No temporary writer file may be left once the run ends.
    EXPECT_TRUE(files_ending(dir, ".tmp.laz").empty());

    std::vector<std::string> expected = {
        event_text(0, 0, 0, "reading", in, "Reading input file..."),
        event_text(2, 0, 5000, "converting", in, "Scanning bounds..."),
    };
    // Scan events come every 1000 points and fill 2 % to 12 %: at 3000 of 5000 points, 2 + 3000 *
    // 10 / 5000 = 8.
    for (uint64_t n = 1000; n <= 5000; n += 1000)
        expected.push_back(event_text(2 + n * 10 / 5000, n, 5000, "converting", in, "Scanning bounds..."));
    expected.push_back(event_text(15, 0, 5000, "converting", in, "Writing COPC..."));
    // Write events fill 15 % to 95 %: at 5000 points, 15 + 5000 * 80 / 5000 = 95.
    for (uint64_t n = 1000; n <= 5000; n += 1000)
        expected.push_back(event_text(15 + n * 80 / 5000, n, 5000, "converting", in, "Writing COPC..."));

    // The header check reports what the file holds.
    std::ifstream f(out, std::ios::binary);
    uint8_t head[100];
    // In a LAS 1.4 header the offset to point data is the 32-bit value at byte 96, so the first
    // 100 bytes are enough to rebuild the expected verify text.
    f.read(reinterpret_cast<char*>(head), sizeof head);
    expected.push_back(event_text(
        96, 0, 0, "converting", in,
        "verify: ver=1.4, header_size=375, offset_to_point_data=" + std::to_string(bytes::load<uint32_t>(head + 96)) +
            ", file_size=" + std::to_string(fs::file_size(out))));
    // Three more events follow the expected ones: the 97 % and 98 % verify lines and the final
    // done event.
    ASSERT_EQ(run.events.size(), expected.size() + 3);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(compact(run.events[i]), expected[i]) << i;

    auto reader = copc::CopcReader::open(out);
    ASSERT_TRUE(reader);
    const auto& info = reader->info();
    // The hierarchy offset, size and entry count come from reading the output back, so only the
    // centre, half size and spacing are matched by pattern.
    const std::regex centre(
        R"(verify: center=\(-?\d+\.\d{2},-?\d+\.\d{2},-?\d+\.\d{2}\), halfsize=\d+\.\d{2}, spacing=\d+\.\d{6}, hier_offset=)" +
        std::to_string(info.root_hier_offset) + ", hier_size=" + std::to_string(info.root_hier_size) +
        ", entries=" + std::to_string(reader->hierarchy().size()));
    const auto& e97 = run.events[expected.size()];
    EXPECT_EQ(e97["percent"], 97);
    EXPECT_TRUE(std::regex_match(e97["message"].get<std::string>(), centre)) << e97.dump();
    const auto& e98 = run.events[expected.size() + 1];
    EXPECT_EQ(e98["percent"], 98);
    // The first point read back must lie in the 5xxxxx, 4xxxxxx range that small_file's grid
    // starts from.
    EXPECT_TRUE(std::regex_match(
        e98["message"].get<std::string>(),
        std::regex(R"(verify: read 100 points OK\. first_point=\(5\d{5}\.\d{2},4\d{6}\.\d{2},\d+\.\d{2}\))")))
        << e98.dump();
    EXPECT_EQ(compact(run.last()), event_text(100, 0, 0, "done", in, "Saved to " + out));
}

// Each case moves the header's max x against the points and may ask for a new WKT, then checks
// which pass ran, by its 13 % event, and what the output holds.
TEST(ConvertFile, RewritePathsAndTheirMessages) {
    const std::string dir = testing::scratch_dir("convert_rewrites");
    struct Case {
        const char* name;
        double max_x_shift;  // moves the header's max x against the true maximum
        Json crs;
        const char* rewrite;  // message of the 13 % event, or nullptr for the direct path
        uint64_t points;      // in the output
    };
    const Case cases[] = {
        {"exact bounds", 0, nullptr, nullptr, 1500},
        // Within the tolerance the input goes straight to the writer, whose
        // root cube still holds the 14 points at the largest x.
        {"inside the tolerance", -5e-7, nullptr, nullptr, 1500},
        {"header box larger", 1.0, nullptr, nullptr, 1500},
        {"point outside by 1e-5", -1e-5, nullptr, "Fixing bounds...", 1500},
        {"new WKT only", 0, Json{{"sourceEpsg", 32610}}, "Updating CRS metadata...", 1500},
        {"both", -1e-5, Json{{"sourceEpsg", 32610}}, "Fixing bounds...", 1500},
    };
    // A counter gives each case its own input and output, so no case reads another's file.
    int k = 0;
    for (const auto& c : cases) {
        const std::string in = small_file(dir, "in" + std::to_string(k) + ".las", 1500);
        const std::string out = dir + "/out" + std::to_string(k++) + ".copc.laz";
        // Byte 179 of a LAS header holds max x; the true maximum of the 1500 points is 500100.0,
        // as the check after Fixing bounds confirms.
        ASSERT_TRUE(testing::patch_header_double(in, 179, 500100.0 + c.max_x_shift));
        auto run = convert(Json{{"inputPath", in}, {"outputPath", out}, {"crs", c.crs}});
        ASSERT_TRUE(run.result) << c.name << ": " << run.result.error();
        bool rewrote = false, warned = false;
        for (const auto& e : run.events) {
            warned |= e["message"] == "Warning: some boundary points were skipped (float precision)";
            // Only a rewrite pass sends an event at 13 %, so its presence tells that path from the
            // direct one.
            if (e["percent"] == 13) {
                rewrote = true;
                EXPECT_EQ(e["message"], c.rewrite ? c.rewrite : "") << c.name;
                EXPECT_EQ(e["totalPoints"], 1500) << c.name;
            }
        }
        EXPECT_EQ(rewrote, c.rewrite != nullptr) << c.name;
        // Every case expects all 1500 points, so the precision warning must never appear.
        EXPECT_EQ(warned, c.points != 1500) << c.name;
        EXPECT_TRUE(files_ending(dir, ".tmp.laz").empty()) << c.name;
        auto reader = copc::CopcReader::open(out);
        ASSERT_TRUE(reader) << c.name;
        EXPECT_EQ(reader->header().number_of_points, c.points) << c.name;
        if (c.rewrite && std::string(c.rewrite) == "Fixing bounds...") {
            // After Fixing bounds the header max x is the true maximum again, not the patched
            // value.
            EXPECT_DOUBLE_EQ(reader->header().bounds.max.x, 500100.0) << c.name;
        }
    }
}

// Each failure after the arguments are accepted still sends events: a reading event first and an
// error event, holding the same text as the result, last.
TEST(ConvertFile, RunFailuresEndWithAnErrorEvent) {
    const std::string dir = testing::scratch_dir("convert_failures");
    const std::string empty = dir + "/empty.las";
    // A valid file that holds zero points.
    ASSERT_TRUE(testing::write_las(empty, 6, 0, {testing::wkt_record(testing::epsg_wkt(32610))},
                                   testing::grid_points(0, 0, 0)));
    const std::string no_crs = dir + "/nocrs.las";
    // A file with no VLRs, so no CRS can be detected from it.
    ASSERT_TRUE(testing::write_las(no_crs, 6, 100, {}, testing::grid_points(0, 0, 0)));
    const std::string good = small_file(dir, "good.las", 100);
    // An input that is already COPC, which the run must refuse.
    const std::string copc = testing::fixture("pdal/1.2-with-color.copc.laz");

    struct Case {
        const char* name;
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {"no points", Json{{"inputPath", empty}}, "File contains no points"},
        {"already COPC",
         Json{{"inputPath", copc}, {"outputPath", dir + "/c.copc.laz"}, {"crs", {{"targetEpsg", 32610}}}},
         "File is already in COPC format"},
        {"target without source", Json{{"inputPath", no_crs}, {"crs", {{"targetEpsg", 32610}}}},
         "Target EPSG set but source CRS could not be detected. Please specify the source EPSG code."},
        {"no CRS at all", Json{{"inputPath", no_crs}},
         "Failed to create output file: The header does not contain any CRS VLRs"},
        {"unknown source code", Json{{"inputPath", good}, {"crs", {{"sourceEpsg", 1234}, {"targetEpsg", 32610}}}},
         "Unknown EPSG code: 1234"},
        {"output not .copc.laz",
         Json{{"inputPath", good}, {"outputPath", dir + "/good.laz"}, {"crs", {{"sourceEpsg", 32610}}}},
         "Failed to create output file: The extension of the file to write does not match .copc.laz"},
        {"not a LAS file", Json{{"inputPath", dir}}, ""},
    };
    for (const auto& c : cases) {
        auto run = convert(c.args);
        ASSERT_FALSE(run.result) << c.name;
        if (c.error.empty()) {
            // A directory as input: only the prefix is fixed, since the rest of the text comes
            // from the reader; rfind from position 0 tests for a prefix.
            EXPECT_EQ(run.result.error().rfind("Failed to open input file: ", 0), 0u) << run.result.error();
        } else {
            EXPECT_EQ(run.result.error(), c.error) << c.name;
        }
        ASSERT_GE(run.events.size(), 2u) << c.name;
        EXPECT_EQ(run.events.front()["status"], "reading") << c.name;
        // The error event has percent 0, no counts, and the input path as given.
        EXPECT_EQ(compact(run.last()), event_text(0, 0, 0, "error", c.args["inputPath"], run.result.error())) << c.name;
        EXPECT_TRUE(files_ending(dir, ".tmp.laz").empty()) << c.name;
    }
}

// Bad arguments, or an input that does not exist, fail before any event is sent and leave the
// cancel flags alone.
TEST(ConvertFile, RefusedArgumentsAndMissingInputSendNothing) {
    const std::string missing = "/convert-test/definitely/missing.las";
    // A cancel flag set for the missing path beforehand lets the test see that refused runs
    // neither reset nor remove it.
    ASSERT_TRUE(pipeline::conversion_cancel_flags().set(missing, true));
    struct Case {
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {Json::object(),
         "invalid args `inputPath` for command `convert_file`: command convert_file missing required key inputPath"},
        {Json{{"inputPath", 5}},
         "invalid args `inputPath` for command `convert_file`: invalid type: integer `5`, expected a string"},
        {Json{{"inputPath", missing}, {"outputPath", 7}},
         "invalid args `outputPath` for command `convert_file`: invalid type: integer `7`, expected a string"},
        {Json{{"inputPath", missing}, {"crs", "4326"}},
         "invalid args `crs` for command `convert_file`: invalid type: string \"4326\", expected struct CrsOptions"},
        {Json{{"inputPath", missing}, {"crs", {4326, 32610}}},
         "invalid args `crs` for command `convert_file`: invalid length 2, expected struct CrsOptions with 3 elements"},
        {Json{{"inputPath", missing}, {"crs", {{"sourceEpsg", 70000}}}},
         "invalid args `crs` for command `convert_file`: invalid value: integer `70000`, expected u16"},
        {Json{{"inputPath", missing}}, "File not found: " + missing},
        {Json{{"inputPath", missing}, {"outputPath", nullptr}, {"crs", nullptr}}, "File not found: " + missing},
    };
    for (const auto& c : cases) {
        auto run = convert(c.args);
        ASSERT_FALSE(run.result) << c.args.dump();
        EXPECT_EQ(run.result.error(), c.error);
        EXPECT_TRUE(run.events.empty()) << c.args.dump();
    }
    EXPECT_TRUE(pipeline::is_conversion_cancelled(missing));  // an earlier cancel is left alone
    // Removing the flag leaves the process-wide map empty, which later tests rely on.
    ASSERT_TRUE(pipeline::conversion_cancel_flags().erase(missing));
}

// A cancel sent before the run must not stop it: the run clears the flag at its start and removes
// the entry when it ends.
TEST(ConvertFile, EarlierCancelIsResetAndTheFlagRemovedAfterTheRun) {
    const std::string dir = testing::scratch_dir("convert_flag_reset");
    const std::string in = small_file(dir, "a.las", 100);
    auto cancelled = cancel_conversion_command(nullptr, Json{{"inputPath", in}});
    ASSERT_TRUE(cancelled);
    // The cancel command answers with JSON null on success.
    EXPECT_TRUE(cancelled->is_null());
    auto run = convert(Json{{"inputPath", in}});
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_FALSE(pipeline::conversion_cancel_flags().lock()->get(in));
    EXPECT_EQ(pipeline::conversion_cancel_flags().lock()->size(), 0u);
}

// Cancels the run when an event matching `when` is sent.
std::function<void(const Json&)> cancel_on(const std::string& input, std::function<bool(const Json&)> when) {
    // Called for every event; the cancel's result is discarded, since the test only needs the flag
    // set.
    return [input, when](const Json& e) {
        if (when(e)) (void)cancel_conversion_command(nullptr, Json{{"inputPath", input}});
    };
}

// A cancel in each pass must end the run with the cancelled event and leave neither the output, a
// temporary file nor the flag entry.
TEST(ConvertFile, CancelInEveryPassLeavesNoFiles) {
    const std::string dir = testing::scratch_dir("convert_cancel");
    struct Case {
        const char* name;
        Json crs;
        double max_x_shift;
        uint64_t points;
        std::function<bool(const Json&)> when;
    };
    const Case cases[] = {
        {"scan", nullptr, 0, 3000,
         [](const Json& e) { return e["message"] == "Scanning bounds..." && e["pointsProcessed"] == 1000; }},
        {"copy pass", nullptr, -1, 3000, [](const Json& e) { return e["message"] == "Fixing bounds..."; }},
        {"reprojection scan", Json{{"sourceEpsg", 32610}, {"targetEpsg", 4326}}, 0, 3000,
         [](const Json& e) {
             return e["message"] == "Scanning reprojected bounds..." && e["pointsProcessed"] == 1000;
         }},
        {"reprojection write", Json{{"sourceEpsg", 32610}, {"targetEpsg", 4326}}, 0, 3000,
         [](const Json& e) { return e["message"] == "Reprojecting points..." && e["pointsProcessed"] == 1000; }},
        {"COPC write, before the first point", nullptr, 0, 3000,
         [](const Json& e) { return e["message"] == "Writing COPC..." && e["pointsProcessed"] == 0; }},
        // 150,000 points: the buffer streams (capacity 100,000) when the first
        // event at 1,000 points is sent.
        {"COPC write, streaming", nullptr, 0, 150000,
         [](const Json& e) { return e["message"] == "Writing COPC..." && e["pointsProcessed"] == 1000; }},
        {"COPC write after a rewrite", Json{{"sourceEpsg", 32610}}, 0, 3000,
         [](const Json& e) { return e["message"] == "Writing COPC..." && e["pointsProcessed"] == 0; }},
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string in = small_file(dir, "in" + std::to_string(k) + ".las", c.points);
        const std::string out = dir + "/in" + std::to_string(k++) + ".copc.laz";
        // A max x 1 below the true maximum forces the Fixing bounds copy pass in the one case that
        // cancels there.
        if (c.max_x_shift != 0) {
            ASSERT_TRUE(testing::patch_header_double(in, 179, 500100.0 + c.max_x_shift));
        }
        auto run = convert(Json{{"inputPath", in}, {"crs", c.crs}}, cancel_on(in, c.when));
        ASSERT_FALSE(run.result) << c.name;
        EXPECT_EQ(run.result.error(), "Conversion cancelled") << c.name;
        EXPECT_EQ(compact(run.last()), event_text(0, 0, 0, "cancelled", in, "Conversion cancelled")) << c.name;
        EXPECT_FALSE(fs::exists(out)) << c.name;
        EXPECT_TRUE(files_ending(dir, ".tmp.laz").empty()) << c.name;
        // The run removes its flag entry, so the cancel set during it does not outlive it.
        EXPECT_FALSE(pipeline::is_conversion_cancelled(in)) << c.name;  // entry removed after the run
    }
}

// The input replaced, rewritten or grown between two passes, or while the
// last one reads it: the run fails with its text and leaves no file behind.
TEST(ConvertFile, AnInputThatChangesDuringTheRunFailsIt) {
    const std::string dir = testing::scratch_dir("convert_changing_input");
    const std::string other = small_file(dir, "other.las", 4000);
    // Copying to a sibling and renaming it over the path puts a different file at the same name.
    auto replace = [&](const std::string& in) {
        fs::copy_file(other, in + ".new", fs::copy_options::overwrite_existing);
        fs::rename(in + ".new", in);
    };
    // Overwrites the same file in place, so only its content changes.
    auto rewrite = [&](const std::string& in) { fs::copy_file(other, in, fs::copy_options::overwrite_existing); };
    // Appends one byte, so the file grows while the run holds it.
    auto grow = [](const std::string& in) { std::ofstream(in, std::ios::app) << "x"; };
    // Makes a predicate for the event with this message and point count.
    auto at = [](const char* message, uint64_t processed) {
        return [=](const Json& e) { return e["message"] == message && e["pointsProcessed"] == processed; };
    };
    struct Case {
        const char* name;
        Json crs;
        std::function<bool(const Json&)> when;
        std::function<void(const std::string&)> change;
    };
    const Case cases[] = {
        {"replaced during the scan", nullptr, at("Scanning bounds...", 1000), replace},
        {"rewritten in place during the scan", nullptr, at("Scanning bounds...", 1000), rewrite},
        {"grown during the scan", nullptr, at("Scanning bounds...", 1000), grow},
        {"grown while the COPC step reads it", nullptr, at("Writing COPC...", 1000), grow},
        {"replaced before the copy pass", Json{{"sourceEpsg", 32610}}, at("Updating CRS metadata...", 0), replace},
        {"grown during the reprojection", Json{{"sourceEpsg", 32610}, {"targetEpsg", 32611}},
         at("Reprojecting points...", 1000), grow},
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string in = small_file(dir, "in" + std::to_string(k) + ".las", 3000);
        const std::string out = dir + "/out" + std::to_string(k++) + ".copc.laz";
        bool changed = false;
        // The flag makes each change happen once, even if later events also match.
        auto run = convert(Json{{"inputPath", in}, {"outputPath", out}, {"crs", c.crs}}, [&](const Json& e) {
            if (!changed && c.when(e)) {
                c.change(in);
                changed = true;
            }
        });
        // Guards against a trigger event that is never sent, which would make the failure checks
        // meaningless.
        ASSERT_TRUE(changed) << c.name;
        ASSERT_FALSE(run.result) << c.name;
        EXPECT_EQ(run.result.error(), "Input file changed during conversion: " + in) << c.name;
        EXPECT_EQ(run.last()["status"], "error") << c.name;
        EXPECT_FALSE(fs::exists(out)) << c.name;
        EXPECT_TRUE(files_ending(dir, ".tmp.laz").empty()) << c.name;
    }
}

TEST(ConvertFile, NeverWritesOverItsInput) {
    const std::string dir = testing::scratch_dir("convert_own_input");
    const std::string in = small_file(dir, "in.las", 100);
    const std::string link = dir + "/link.copc.laz";
    // A link with the output extension that points at the input: writing to it would overwrite the
    // input.
    fs::create_symlink(in, link);
    // A LAS file named like a COPC output: the derived output is the file itself.
    const std::string named = dir + "/tile.copc.laz";
    ASSERT_TRUE(testing::write_las(named, 6, 100, {testing::wkt_record(testing::epsg_wkt(32610))},
                                   testing::grid_points(0, 0, 0)));

    struct Case {
        Json args;
        std::string error;
        std::string input;
    };
    const Case cases[] = {
        {Json{{"inputPath", in}, {"outputPath", in}}, "Output path names the input file: " + in, in},
        {Json{{"inputPath", in}, {"outputPath", link}}, "Output path names the input file: " + link, in},
        {Json{{"inputPath", named}}, "Output path names the input file: " + named, named},
    };
    for (const auto& c : cases) {
        // The input's size before and after the run shows that the refused run never wrote to it.
        const auto size_before = fs::file_size(c.input);
        auto run = convert(c.args);
        ASSERT_FALSE(run.result) << c.args.dump();
        EXPECT_EQ(run.result.error(), c.error);
        EXPECT_EQ(fs::file_size(c.input), size_before);
        EXPECT_EQ(run.last()["status"], "error");
    }
}

TEST(ConvertFile, SecondConversionToTheSameOutputIsRefused) {
    const std::string dir = testing::scratch_dir("convert_same_output");
    const std::string a = small_file(dir, "a.las", 3000);
    const std::string b = small_file(dir, "b.las", 100);
    const std::string out = dir + "/shared.copc.laz";
    std::optional<testing::ConvertRun> second;
    auto first = convert(Json{{"inputPath", a}, {"outputPath", out}}, [&](const Json& e) {
        // The second run starts inside the first run's event callback, so it asks for the output
        // while the first still holds it.
        if (!second && e["message"] == "Scanning bounds..." && e["pointsProcessed"] == 1000)
            second = convert(Json{{"inputPath", b}, {"outputPath", dir + "/./sub/../shared.copc.laz"}});
    });
    ASSERT_TRUE(first.result) << first.result.error();
    ASSERT_TRUE(second.has_value());
    ASSERT_FALSE(second->result);
    EXPECT_EQ(second->result.error(),
              "Output file is already being written by another run: " + dir + "/./sub/../shared.copc.laz");
    auto reader = copc::CopcReader::open(out);
    ASSERT_TRUE(reader);
    // The output holds a's 3000 points, so the refused run wrote nothing into it.
    EXPECT_EQ(reader->header().number_of_points, 3000u);
    // Once the first has ended, the path is free again.
    auto third = convert(Json{{"inputPath", b}, {"outputPath", out}});
    EXPECT_TRUE(third.result) << third.result.error();
}

// Each of these point formats is refused when the output is created, and the writer's own text is
// passed on behind the prefix.
TEST(ConvertFile, UnsupportedPointFormatsGiveTheWritersText) {
    const std::string dir = testing::scratch_dir("convert_formats");
    for (uint8_t format : {0, 2, 4, 5, 9, 10}) {
        const std::string in = dir + "/f" + std::to_string(format) + ".las";
        ASSERT_TRUE(testing::write_las(in, format, 300, {testing::wkt_record(testing::epsg_wkt(32610))},
                                       testing::grid_points(0, 0, 0)));
        auto run = convert(Json{{"inputPath", in}});
        ASSERT_FALSE(run.result) << int(format);
        EXPECT_EQ(run.result.error(),
                  "Failed to create output file: invalid point format: point format " + std::to_string(format));
    }
}

}  // namespace
}  // namespace tevo::convert

namespace tevo::convert {
namespace {

// Breaks the process-wide lock, as a fault while holding it would.
void break_conversion_flags() {
    // The guard is still held when the exception leaves the block; the test below relies on this
    // leaving the lock marked broken.
    try {
        auto guard = pipeline::conversion_cancel_flags().lock();
        throw std::runtime_error("fault while holding the lock");
    } catch (const std::runtime_error&) {
    }
}

TEST(ConvertFileDeathTest, BrokenFlagLockRefusesCancelsButConversionsRun) {
    // The threadsafe style runs the death test in a freshly started child, so the broken lock
    // never reaches the parent's later tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = testing::scratch_dir("convert_broken_lock");
    // The input is made in the parent, so the child finds it already on disk.
    const std::string in = small_file(dir, "a.las", 300);
    // In a child process: the broken mark never clears.
    EXPECT_EXIT(
        {
            break_conversion_flags();
            auto cancel = cancel_conversion_command(nullptr, Json{{"inputPath", in}});
            const bool refused = !cancel && cancel.error() == "Failed to set cancel flag";
            auto run = convert(Json{{"inputPath", in}});
            std::exit(refused && run.result ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tevo::convert
