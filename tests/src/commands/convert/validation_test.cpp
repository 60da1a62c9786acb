#include "tevo/convert/validation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/oracle.hpp"
#include "tevo/convert/commands.hpp"
#include "test_las.hpp"

namespace tevo::convert {
namespace {

using app::Json;
using testing::make_vlr;

TEST(IsCopc, FirstMatchingVlrDecides) {
    struct Case {
        const char* name;
        std::vector<las::Vlr> vlrs;
        std::vector<las::Vlr> evlrs;
        bool copc;
    };
    const Case cases[] = {
        {"copc info", {make_vlr("copc", 1, "")}, {}, true},
        {"copc with any record id", {make_vlr("copc", 77, "")}, {}, true},
        {"LASF_Spec mentioning copc", {make_vlr("LASF_Spec", 0, "", "a copc file")}, {}, true},
        {"LASF_Spec in capitals only", {make_vlr("LASF_Spec", 0, "", "COPC")}, {}, false},
        {"user id case matters", {make_vlr("COPC", 1, "")}, {}, false},
        {"EVLRs are not searched", {}, {make_vlr("copc", 1000, "")}, false},
        {"none", {make_vlr("LASF_Projection", 2112, "x")}, {}, false},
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

std::string validate(const std::string& path) {
    auto r = validate_file_command(nullptr, Json{{"path", path}});
    return r ? r->dump() : "ERR " + r.error();
}

uint64_t size_of(const std::string& path) { return std::filesystem::file_size(path); }

TEST(ValidateFile, Fixtures) {
    using testing::fixture;
    const std::string copc = fixture("pdal/1.2-with-color.copc.laz");
    const std::string plain = fixture("pdal/1.2-with-color.las");
    const std::string laz = fixture("laz-perf/point-time.las.laz");
    const std::string wkt = fixture("pdal/wontcompress3.las");
    const std::pair<std::string, std::string> cases[] = {
        {copc, R"({"valid":true,"isCopc":true,"hasCrs":true,"epsgCode":2991,"pointCount":1065,"pointFormat":7,"fileSize":)" +
                   std::to_string(size_of(copc)) + R"(,"message":"File is already in COPC format"})"},
        {plain, R"({"valid":true,"isCopc":false,"hasCrs":false,"epsgCode":null,"pointCount":1065,"pointFormat":3,"fileSize":)" +
                    std::to_string(size_of(plain)) +
                    R"(,"message":"Warning: No CRS information found. Output may not display correctly."})"},
        {laz, R"({"valid":true,"isCopc":false,"hasCrs":true,"epsgCode":26910,"pointCount":1065,"pointFormat":1,"fileSize":)" +
                  std::to_string(size_of(laz)) + R"(,"message":null})"},
        {wkt, R"({"valid":true,"isCopc":false,"hasCrs":true,"epsgCode":26919,"pointCount":1000,"pointFormat":6,"fileSize":)" +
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
    fs::remove(link);
    fs::create_symlink(testing::fixture("laz-perf/point-time.las.laz"), link);
    const std::string broken = dir + "/broken.laz";
    fs::remove(broken);
    fs::create_symlink(dir + "/nowhere.laz", broken);

    EXPECT_EQ(validate(dir + "/absent.las"), "ERR File not found: " + dir + "/absent.las");
    EXPECT_EQ(validate(broken), "ERR File not found: " + broken);
    for (const auto& bad : {text, empty, dir}) EXPECT_EQ(validate(bad).rfind("ERR Invalid file: ", 0), 0u) << bad;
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
    las::Header h = testing::file_header(6, {});
    h.evlrs = {testing::wkt_record(testing::epsg_wkt(32610))};
    auto w = las::Writer::create(path, h);
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(w->write_point(testing::point_for(6, 1, 2, 3)));
    ASSERT_TRUE(w->close());
    const Json answer = Json::parse(validate(path));
    EXPECT_EQ(answer["hasCrs"], false);
    EXPECT_EQ(answer["epsgCode"], 32610);
    EXPECT_EQ(answer["message"], "Warning: No CRS information found. Output may not display correctly.");
}

}  // namespace
}  // namespace tevo::convert
