/*
 * Tests how files are recognised as COPC and as carrying a coordinate system: first on headers
 * built in memory with is_copc and has_crs_vlr, then through validate_file_command. The later
 * tests run that command on fixtures, on scratch files that are not LAS, links, absent paths and
 * bad arguments, and compare its JSON answer as text or by key. The last test writes LAZ files
 * that keep stale "copc" records. It checks that validation's isCopc and the conversion's refusal
 * agree for each row. Its rows run in order, because one row reads the output of an earlier row.
 */
#include "tevo/convert/validation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "convert_test_support.hpp"
#include "support/laszip_record.hpp"
#include "support/oracle.hpp"
#include "test_las.hpp"
#include "tevo/convert/commands.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::convert {
namespace {

using app::Json;
using testing::make_vlr;

// A LASzip record of format 6 with chunks of `chunk_size` points.
las::Vlr laszip_record(uint32_t chunk_size, std::string user_id = laz::kLazVlrUserId) {
    // Builds a valid format-6 LASzip record and overwrites only its chunk size, so rows differ in
    // nothing else.
    laz::LazVlr record = laz::LazVlr::from_items(laz::items_for_format(6, 0));
    record.chunk_size = chunk_size;
    const auto data = record.serialize();
    // make_vlr takes a string_view, so the serialized bytes are copied into a string first.
    return make_vlr(std::move(user_id), laz::kLazVlrRecordId, std::string(data.begin(), data.end()));
}

TEST(IsCopc, InfoRecordFirstAndChunksOfVariableSize) {
    const las::Vlr info = make_vlr("copc", 1, std::string(160, '\0'));
    const las::Vlr variable = laszip_record(laz::kVariableChunkSize);
    struct Case {
        const char* name;
        std::vector<las::Vlr> vlrs;
        std::vector<las::Vlr> evlrs;
        bool copc;
    };
    // A header counts as COPC only when its first VLR is user "copc" record 1 and a LASzip record
    // parses with variable chunks (the constant or 0). That LASzip record may be in the VLRs or
    // the EVLRs, under either user id spelling. A fixed chunk size, a missing or unparsable
    // record, a case change in "copc" or an info record anywhere but first all fail.
    const Case cases[] = {
        {"info first, variable chunks", {info, variable}, {}, true},
        {"LASzip record in capitals", {info, laszip_record(laz::kVariableChunkSize, "LASZIP ENCODED")}, {}, true},
        {"LASzip record among the EVLRs", {info}, {variable}, true},
        {"info first, chunk size 0 (variable chunks as other writers mark them)", {info, laszip_record(0)}, {}, true},
        {"chunks of 50,000 points", {info, laszip_record(50000)}, {}, false},
        {"no LASzip record", {info}, {}, false},
        {"LASzip record that does not parse",
         {info, make_vlr(laz::kLazVlrUserId, laz::kLazVlrRecordId, "xy")},
         {},
         false},
        {"info not first", {testing::wkt_record("x"), info, variable}, {}, false},
        {"copc record of another id first", {make_vlr("copc", 1000, ""), variable}, {}, false},
        {"user id case matters", {make_vlr("COPC", 1, ""), variable}, {}, false},
        {"LASF_Spec mentioning copc", {make_vlr("LASF_Spec", 0, "", "a copc file"), variable}, {}, false},
        {"info among the EVLRs only", {variable}, {info}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_copc(testing::header_with(c.vlrs, c.evlrs)), c.copc) << c.name;
}

TEST(HasCrsVlr, UserIdsAndRecordIds) {
    struct Case {
        const char* name;
        std::vector<las::Vlr> vlrs;
        std::vector<las::Vlr> evlrs;
        bool has;
    };
    // Record 2112 or 34735 counts under any user id, and any record id counts under "liblas" or
    // exactly "LASF_Projection". Record 34736 alone does not count, and EVLRs are not looked at.
    const Case cases[] = {
        {"WKT under any user id", {make_vlr("anyone", 2112, "")}, {}, true},
        {"GeoTIFF keys under any user id", {make_vlr("anyone", 34735, "")}, {}, true},
        {"liblas of any record id", {make_vlr("liblas", 5, "")}, {}, true},
        {"LASF_Projection of any record id", {make_vlr("LASF_Projection", 5, "")}, {}, true},
        {"lower-case user id alone", {make_vlr("lasf_projection", 5, "")}, {}, false},
        {"GeoTIFF doubles alone", {make_vlr("other", 34736, "")}, {}, false},
        {"only EVLRs", {}, {make_vlr("LASF_Projection", 2112, "")}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_crs_vlr(testing::header_with(c.vlrs, c.evlrs)), c.has) << c.name;
}

// Turns both outcomes into one string: the answer's JSON dump, or "ERR " followed by the error.
// Rows can then compare with a single EXPECT_EQ. No app handle is passed.
std::string validate(const std::string& path) {
    auto r = validate_file_command(nullptr, Json{{"path", path}});
    return r ? r->dump() : "ERR " + r.error();
}

// The expected fileSize is read from disk, so the rows hold however large the fixture files are.
uint64_t size_of(const std::string& path) { return std::filesystem::file_size(path); }

TEST(ValidateFile, Fixtures) {
    using testing::fixture;
    const std::string copc = fixture("pdal/1.2-with-color.copc.laz");
    const std::string plain = fixture("pdal/1.2-with-color.las");
    const std::string laz = fixture("laz-perf/point-time.las.laz");
    const std::string wkt = fixture("pdal/wontcompress3.las");
    // These are compared as exact text, so key order, null spellings and the message chosen all
    // matter. A COPC file gets the "already" message, a file without CRS gets the warning, and any
    // other valid file gets null.
    const std::pair<std::string, std::string> cases[] = {
        {copc,
         R"({"valid":true,"isCopc":true,"hasCrs":true,"epsgCode":2991,"pointCount":1065,"pointFormat":7,"fileSize":)" +
             std::to_string(size_of(copc)) + R"(,"message":"File is already in COPC format"})"},
        {plain,
         R"({"valid":true,"isCopc":false,"hasCrs":false,"epsgCode":null,"pointCount":1065,"pointFormat":3,"fileSize":)" +
             std::to_string(size_of(plain)) +
             R"(,"message":"Warning: No CRS information found. Output may not display correctly."})"},
        {laz,
         R"({"valid":true,"isCopc":false,"hasCrs":true,"epsgCode":26910,"pointCount":1065,"pointFormat":1,"fileSize":)" +
             std::to_string(size_of(laz)) + R"(,"message":null})"},
        {wkt,
         R"({"valid":true,"isCopc":false,"hasCrs":true,"epsgCode":26919,"pointCount":1000,"pointFormat":6,"fileSize":)" +
             std::to_string(size_of(wkt)) + R"(,"message":null})"},
    };
    for (const auto& [path, answer] : cases) EXPECT_EQ(validate(path), answer) << path;
}

TEST(ValidateFile, FailuresAndLinks) {
    namespace fs = std::filesystem;
    const std::string dir = testing::scratch_dir("convert_validate_file");
    const std::string text = dir + "/notes.las";
    std::ofstream(text) << "this is not a LAS file at all, just some words";
    const std::string empty = dir + "/empty.laz";
    std::ofstream{empty};
    const std::string link = dir + "/link.laz";
    // create_symlink throws when the name already exists, so a link left by an earlier run is
    // removed first.
    fs::remove(link);
    fs::create_symlink(testing::fixture("laz-perf/point-time.las.laz"), link);
    const std::string broken = dir + "/broken.laz";
    fs::remove(broken);
    fs::create_symlink(dir + "/nowhere.laz", broken);

    EXPECT_EQ(validate(dir + "/absent.las"), "ERR File not found: " + dir + "/absent.las");
    // A link whose target is missing is reported like an absent path, not as an invalid file.
    EXPECT_EQ(validate(broken), "ERR File not found: " + broken);
    // rfind with position 0 tests only the prefix: plain text, an empty file and the folder itself
    // each fail as an invalid file.
    for (const auto& bad : {text, empty, dir}) EXPECT_EQ(validate(bad).rfind("ERR Invalid file: ", 0), 0u) << bad;
    // Through a link, fileSize is the size of the linked fixture, not of the link.
    EXPECT_EQ(Json::parse(validate(link))["fileSize"], size_of(testing::fixture("laz-perf/point-time.las.laz")));

    auto missing = validate_file_command(nullptr, Json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `path` for command `validate_file`: command validate_file missing required key path");
    auto number = validate_file_command(nullptr, Json{{"path", 5}});
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error(),
              "invalid args `path` for command `validate_file`: invalid type: integer `5`, expected a string");
}

TEST(ValidateFile, CrsOnlyInEvlrs) {
    // The EVLR does not count for hasCrs, but the coordinate-system reader sees it.
    const std::string path = testing::scratch_dir("convert_validate_evlr") + "/evlr.las";
    // Format 6 with no VLRs, so only the EVLR written next holds a coordinate system.
    las::Header h = testing::file_header(6, {});
    h.evlrs = {testing::wkt_record(testing::epsg_wkt(32610))};
    auto w = las::Writer::create(path, h);
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(w->write_point(testing::point_for(6, 1, 2, 3)));
    ASSERT_TRUE(w->close());
    const Json answer = Json::parse(validate(path));
    // hasCrs comes from has_crs_vlr, which skips EVLRs, while epsgCode still finds 32610 there, so
    // the warning appears beside a code.
    EXPECT_EQ(answer["hasCrs"], false);
    EXPECT_EQ(answer["epsgCode"], 32610);
    EXPECT_EQ(answer["message"], "Warning: No CRS information found. Output may not display correctly.");
}

TEST(ValidateAndConvert, OnlyAFileACopcReaderCanReadIsCopc) {
    // Tools that rewrite a COPC file as plain LAZ may keep its "copc"
    // records, now pointing nowhere: such a file is plain LAZ.
    const std::string dir = testing::scratch_dir("convert_stale_copc");
    const auto write = [&](const std::string& name, std::vector<las::Vlr> vlrs, std::vector<las::Vlr> evlrs,
                           uint32_t chunk_size) {
        const std::string path = dir + "/" + name;
        las::Header h = testing::file_header(6, std::move(vlrs));
        h.evlrs = std::move(evlrs);
        // A chunk size of 0 leaves chunk ends to the caller: end_chunk at points 39999, 79999 and
        // 119999 gives three chunks of 40,000.
        auto w = las::Writer::create(path, h, las::WriterOptions{chunk_size});
        EXPECT_TRUE(w) << w.error();
        const auto xyz = testing::grid_points(500000, 4000000, 10);
        for (uint32_t i = 0; i < 120000; ++i) {
            const auto v = xyz(i);
            EXPECT_TRUE(w->write_point(testing::point_for(6, v.x, v.y, v.z, i)));
            if (chunk_size == 0 && i % 40000 == 39999) {
                EXPECT_TRUE(w->end_chunk());
            }
        }
        EXPECT_TRUE(w->close());
        return path;
    };
    // The info record looks plausible, but its hierarchy offset lies past the end of any file
    // written here, so a COPC reader could not follow it.
    copc::CopcInfo info;
    info.center_x = 500050;
    info.center_y = 4000050;
    info.halfsize = 60;
    info.root_hier_offset = uint64_t{1} << 40;  // past the end of the file
    info.root_hier_size = 32;
    copc::Entry root;
    root.key = copc::VoxelKey{0, 0, 0, 0};
    // The root entry points past the end of the file too, so the hierarchy page describes no real
    // data.
    root.offset = uint64_t{1} << 40;
    root.byte_size = 1000;
    root.point_count = 120000;
    std::vector<uint8_t> page;
    root.append_to(page);
    const las::Vlr info_record = info.to_vlr();
    const las::Vlr hierarchy = make_vlr("copc", 1000, std::string(page.begin(), page.end()), "EPT Hierarchy");
    const las::Vlr wkt = testing::wkt_record(testing::epsg_wkt(32610));

    // Info comes first, but chunks are fixed at 50,000 points, so by is_copc's rule this is plain
    // LAZ.
    const std::string stale = write("stale.laz", {info_record, wkt}, {hierarchy}, 50000);
    // Chunks are variable here, but the info record is second, which again fails is_copc.
    const std::string info_second = write("second.laz", {wkt, info_record}, {hierarchy}, 0);
    // A copy of the COPC fixture whose LASzip record says chunk size 0, which must still count as
    // COPC.
    const std::string chunk_size_zero =
        testing::with_laszip_chunk_size(testing::fixture("pdal/1.2-with-color.copc.laz"), dir + "/zero.copc.laz", 0);
    struct Case {
        const char* name;
        std::string path;
        bool copc;
    };
    // The last row reads stale.copc.laz, which exists only once the first row has converted and
    // renamed its output, so the row order matters.
    const Case cases[] = {
        {"stale copc records, chunks of 50,000 points", stale, false},
        {"copc info not the first record, variable chunks", info_second, false},
        {"COPC by other software", testing::fixture("pdal/1.2-with-color.copc.laz"), true},
        {"COPC whose LASzip record says chunk size 0", chunk_size_zero, true},
        {"COPC of our own (from the stale file)", dir + "/stale.copc.laz", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json answer = Json::parse(validate(c.path));
        EXPECT_EQ(answer["isCopc"], c.copc);
        EXPECT_EQ(answer["message"], c.copc ? Json("File is already in COPC format") : Json(nullptr));
        // Every row converts into the same output path. A COPC input is refused with the same text
        // validation gives, and its row ends there.
        const auto run = testing::convert(Json{{"inputPath", c.path}, {"outputPath", dir + "/out.copc.laz"}});
        if (c.copc) {
            EXPECT_EQ(run.answer_text(), "ERR File is already in COPC format");
            continue;
        }
        EXPECT_EQ(run.answer_text(), dir + "/out.copc.laz");
        auto reader = copc::CopcReader::open(dir + "/out.copc.laz");
        ASSERT_TRUE(reader);
        // The converted file opens with a COPC reader and holds all 120,000 points, so the stale
        // records were not carried over as a broken index.
        EXPECT_EQ(reader->header().number_of_points, 120000u);
        // The stale file converted, into the output the next row reads.
        if (c.path == stale) std::filesystem::rename(dir + "/out.copc.laz", dir + "/stale.copc.laz");
    }
}

}  // namespace
}  // namespace tevo::convert
