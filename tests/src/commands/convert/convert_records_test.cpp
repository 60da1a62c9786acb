// What convert_file writes besides the coordinates: the coordinate-system
// record, the extended layout of legacy points, the Extra Bytes record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "convert_test_support.hpp"
#include "crs/proj_wkt.hpp"
#include "support/oracle.hpp"
#include "test_las.hpp"
#include "tevo/convert/crs_decision.hpp"
#include "tevo/convert/validation.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/las/reader.hpp"

namespace tevo::convert {
namespace {

using app::Json;
using testing::convert;

std::string file_name(const char* name) {
    std::string n = name;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

// The output's WKT record, as text.
std::string written_wkt(const std::string& path) {
    auto reader = copc::CopcReader::open(path);
    EXPECT_TRUE(reader);
    if (!reader) return {};
    std::string wkt;
    int records = 0;
    for (const auto& v : reader->header().vlrs) {
        if (v.user_id != "LASF_Projection" || v.record_id != 2112) continue;
        ++records;
        wkt.assign(v.data.begin(), v.data.end());
    }
    EXPECT_EQ(records, 1);
    return wkt;
}

TEST(ConvertFileCrs, EveryWrittenWktIsTheFilesHorizontalSystemWithTheNewVertical) {
    const std::string dir = testing::scratch_dir("convert_crs_compound");
    struct Case {
        const char* name;
        std::vector<las::Vlr> records;
        Json crs;
        const char* horizontal;  // EPSG code PROJ reads in the horizontal part; "" for none
        const char* vertical;
    };
    const Json v5703 = Json{{"verticalEpsg", 5703}};
    const Case cases[] = {
        {"WKT1 projected", {testing::wkt_record(testing::epsg_wkt_as("32617", PJ_WKT1_GDAL))}, v5703, "32617", "5703"},
        {"WKT1 compound",
         {testing::wkt_record(testing::epsg_compound_as("32617", "5714", PJ_WKT1_GDAL))},
         v5703,
         "32617",
         "5703"},
        {"WKT2 projected", {testing::wkt_record(testing::epsg_wkt_as("32617", PJ_WKT2_2019))}, v5703, "32617", "5703"},
        {"WKT2 compound",
         {testing::wkt_record(testing::epsg_compound_as("32617", "5714", PJ_WKT2_2019))},
         v5703,
         "32617",
         "5703"},
        {"GeoTIFF only", {testing::geotiff_record(32617)}, v5703, "32617", "5703"},
        {"WKT and GeoTIFF", {testing::geotiff_record(32610), testing::wkt_record(testing::epsg_wkt(32617))}, v5703,
         "32617", "5703"},
        {"none", {}, v5703, "", "5703"},
        {"given source and vertical", {testing::geotiff_record(32610)}, Json{{"sourceEpsg", 32617}, {"verticalEpsg", 5703}},
         "32617", "5703"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir + "/" + file_name(c.name) + ".las";
        const std::string out = dir + "/" + file_name(c.name) + ".copc.laz";
        ASSERT_TRUE(testing::write_las(in, 6, 300, c.records, testing::grid_points(500000, 4000000, 10)));
        auto run = convert(Json{{"inputPath", in}, {"outputPath", out}, {"crs", c.crs}});
        ASSERT_TRUE(run.result) << run.result.error();

        const std::string wkt = written_wkt(out);
        auto reading = testing::proj_reading(wkt);
        ASSERT_TRUE(reading) << wkt;
        EXPECT_EQ(reading->horizontal, c.horizontal) << wkt;
        EXPECT_EQ(reading->vertical, c.vertical) << wkt;
        EXPECT_EQ(reading->type, *c.horizontal ? PJ_TYPE_COMPOUND_CRS : PJ_TYPE_VERTICAL_CRS) << wkt;

        auto answer = validate_file(out);
        ASSERT_TRUE(answer) << answer.error();
        const Json epsg = *c.horizontal ? Json(std::stoi(c.horizontal)) : Json(nullptr);
        EXPECT_EQ((*answer)["epsgCode"], epsg);
    }
}

TEST(ConvertFileCrs, UnreadableHorizontalSystemIsRefusedBeforeAnyPass) {
    const std::string dir = testing::scratch_dir("convert_crs_unreadable");
    const std::string in = dir + "/own.las";
    ASSERT_TRUE(testing::write_las(in, 6, 300, {testing::wkt_record(R"(PROJCS["My Own",GEOGCS["x"]])")},
                                   testing::grid_points(0, 0, 0)));
    auto run = convert(Json{{"inputPath", in}, {"crs", {{"verticalEpsg", 5703}}}});
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), kHorizontalNotRead);
    EXPECT_TRUE(testing::files_ending(dir, ".laz").empty());
}

}  // namespace
}  // namespace tevo::convert
