/*
 * Tests join_vertical, which takes a horizontal system's WKT and the NAVD88 height WKT and returns
 * one compound system, or a JoinError. The first test feeds it WKT 1, WKT 2, ESRI, compound,
 * geographic and datum-shifted inputs built from PROJ's database. proj_reading then checks that
 * PROJ reads each result as a compound whose first part keeps the given horizontal name, and where
 * given its code, and whose second part is 5703. It also checks that the text opens with the
 * expected keyword and joined name and holds no second compound. The second test checks which
 * JoinError each unusable input yields.
 */
#include "tevo/crs/compound.hpp"

#include <gtest/gtest.h>

#include "crs/proj_wkt.hpp"
#include "tevo/crs/epsg.hpp"

namespace tevo::crs {
namespace {

using testing::epsg_compound_as;
using testing::epsg_wkt_as;
using testing::proj_reading;

// The vertical part joined in every case; every result must read back with vertical code 5703.
const std::string kNavd88 = epsg_wkt_as("5703", PJ_WKT1_GDAL);

TEST(JoinVertical, KeepsTheHorizontalPartOfEveryReadableSystem) {
    const std::string utm17_wkt1 = epsg_wkt_as("32617", PJ_WKT1_GDAL);
    std::string bound = epsg_wkt_as("26910", PJ_WKT1_GDAL);
    // Splices a TOWGS84 clause in just before that authority clause, so PROJ reads this input as a
    // bound system carrying a datum shift.
    bound.insert(bound.find(",AUTHORITY[\"EPSG\",\"6269\"]"), ",TOWGS84[0,0,0,0,0,0,0]");
    struct Case {
        const char* name;
        std::string horizontal;
        const char* code;  // EPSG code of the kept horizontal part
        const char* horizontal_name;
    };
    // An empty code skips the code check at the loop's horizontal comparison and compares only the
    // name, for inputs whose joined horizontal part is not expected to read back with that EPSG
    // code.
    const Case cases[] = {
        {"WKT1 projected", utm17_wkt1, "32617", "WGS 84 / UTM zone 17N"},
        {"WKT1 compound", epsg_compound_as("32617", "5714", PJ_WKT1_GDAL), "32617", "WGS 84 / UTM zone 17N"},
        {"WKT2 projected", epsg_wkt_as("32617", PJ_WKT2_2019), "32617", "WGS 84 / UTM zone 17N"},
        {"WKT2 compound", epsg_compound_as("2193", "5714", PJ_WKT2_2019), "2193", "NZGD2000 / New Zealand Transverse Mercator 2000"},
        {"WKT2 geographic 3D", epsg_wkt_as("4979", PJ_WKT2_2019), "", "WGS 84"},
        {"WKT1 geographic", epsg_wkt_as("4326", PJ_WKT1_GDAL), "4326", "WGS 84"},
        {"WKT1 with a datum shift", bound, "", "NAD83 / UTM zone 10N"},
        {"ESRI WKT1", epsg_wkt_as("32617", PJ_WKT1_ESRI), "", "WGS 84 / UTM zone 17N"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty input means the PROJ helper could not build it, so this separates a setup
        // failure from a join failure.
        ASSERT_FALSE(c.horizontal.empty());
        auto joined = join_vertical(c.horizontal, kNavd88);
        ASSERT_TRUE(joined);
        auto reading = proj_reading(*joined);
        ASSERT_TRUE(reading) << *joined;
        EXPECT_EQ(reading->type, PJ_TYPE_COMPOUND_CRS);
        // Tests the first character, so only a non-empty code is compared.
        if (*c.code) {
            EXPECT_EQ(reading->horizontal, c.code);
        }
        EXPECT_EQ(reading->horizontal_name, c.horizontal_name);
        EXPECT_EQ(reading->vertical, "5703");
        // WKT 1 where it reads back as the same pair; NZTM's northing-first
        // axes need WKT 2.
        const std::string keyword = c.code == std::string("2193") ? "COMPOUNDCRS" : "COMPD_CS";
        // Position 0 means the text starts with keyword and name, e.g. COMPD_CS["WGS 84 / UTM zone
        // 17N + NAVD88 height".
        EXPECT_EQ(joined->find(keyword + "[\"" + c.horizontal_name + " + NAVD88 height\""), 0u) << *joined;
        // One compound: the given one's vertical part is gone.
        EXPECT_EQ(joined->find("COMPD_CS", 1), std::string::npos) << *joined;
        EXPECT_EQ(joined->find("COMPOUNDCRS", 1), std::string::npos) << *joined;
        // No trace of the MSL vertical part that the compound inputs carried.
        EXPECT_EQ(joined->find("MSL"), std::string::npos) << *joined;
    }
}

TEST(JoinVertical, RefusesWhatHoldsNoHorizontalSystem) {
    struct Case {
        const char* name;
        std::string horizontal;
        JoinError error;
    };
    const Case cases[] = {
        {"not WKT", "PROJCS[\"My Own\",GEOGCS[\"x\"]]", JoinError::UnreadableHorizontal},
        {"empty", "", JoinError::UnreadableHorizontal},
        {"cut short", epsg_wkt_as("32617", PJ_WKT1_GDAL).substr(0, 200), JoinError::UnreadableHorizontal},
        {"vertical alone", epsg_wkt_as("5714", PJ_WKT1_GDAL), JoinError::NoHorizontal},
        {"geocentric", epsg_wkt_as("4978", PJ_WKT1_GDAL), JoinError::Unjoinable},
    };
    for (const auto& c : cases) {
        auto joined = join_vertical(c.horizontal, kNavd88);
        // The streamed message runs only when the assertion fails, that is when joined holds a
        // value, so dereferencing it here prints the unexpected text.
        ASSERT_FALSE(joined) << c.name << ": " << *joined;
        EXPECT_EQ(joined.error(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace tevo::crs
