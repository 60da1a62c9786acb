/*
 * Tests epsg_definition, the lookup giving a PROJ string and single-line WKT for an EPSG code. For
 * each known code it checks the PROJ string exactly, the WKT's quoted name and opening keyword,
 * and that the WKT has no line break. It then wraps the WKT in a LASF_Projection record 2112 and
 * passes it to horizontal_and_vertical_epsg, so writer and reader must agree on the code. The
 * second test lists codes that must give nothing: unregistered, vertical, compound, geocentric and
 * geographic 3D.
 */
#include "tevo/crs/epsg.hpp"

#include <gtest/gtest.h>

#include "tevo/crs/reader.hpp"

namespace tevo::crs {
namespace {

// The text between the first two double quotes.
std::string quoted_name(const std::string& wkt) {
    // E.g. for GEOGCS["WGS 84", a is 7 and b is 14, so substr(8, 6) gives WGS 84.
    const auto a = wkt.find('"');
    const auto b = wkt.find('"', a + 1);
    return wkt.substr(a + 1, b - a - 1);
}

TEST(EpsgDefinition, KnownSystems) {
    struct Case {
        uint16_t code;
        const char* proj;
        const char* name;
        const char* wkt_start;
    };
    const Case cases[] = {
        {4326, "+proj=longlat +datum=WGS84 +no_defs +type=crs", "WGS 84", "GEOGCS[\"WGS 84\","},
        {32610, "+proj=utm +zone=10 +datum=WGS84 +units=m +no_defs +type=crs", "WGS 84 / UTM zone 10N",
         "PROJCS[\"WGS 84 / UTM zone 10N\","},
        {2227,
         "+proj=lcc +lat_0=36.5 +lon_0=-120.5 +lat_1=38.4333333333333 +lat_2=37.0666666666667 "
         "+x_0=2000000.0001016 +y_0=500000.0001016 +ellps=GRS80 +towgs84=0,0,0,0,0,0,0 +units=us-ft "
         "+no_defs +type=crs",
         "NAD83 / California zone 3 (ftUS)", "PROJCS[\"NAD83 / California zone 3 (ftUS)\","},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto def = epsg_definition(c.code);
        ASSERT_TRUE(def.has_value());
        EXPECT_EQ(def->proj, c.proj);
        EXPECT_EQ(quoted_name(def->wkt), c.name);
        EXPECT_TRUE(def->wkt.starts_with(c.wkt_start)) << def->wkt;
        EXPECT_EQ(def->wkt.find('\n'), std::string::npos) << "WKT must be one line";
        // Files written with this WKT must read back as the same code.
        las::Vlr v{"LASF_Projection", 2112, "", {def->wkt.begin(), def->wkt.end()}};
        // No EVLRs, so the code can come only from this record.
        const auto back = horizontal_and_vertical_epsg({v}, {});
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(back->horizontal, c.code);
    }
}

TEST(EpsgDefinition, NothingForCodesOutsideTheTable) {
    const std::pair<uint16_t, const char*> cases[] = {
        {0, "not a code"},
        {1234, "not in the registry"},
        {65535, "highest code"},
        {5703, "vertical (NAVD88 height)"},
        {3855, "vertical (EGM2008 height)"},
        {6360, "vertical in US feet"},
        {5498, "compound (NAD83 + NAVD88 height)"},
        {4978, "geocentric"},
        {4979, "geographic 3D: no WKT 1 form"},
    };
    for (const auto& [code, why] : cases) {
        // The reason string is printed only on failure, to name which kind of code slipped
        // through.
        EXPECT_FALSE(epsg_definition(code).has_value()) << code << ": " << why;
    }
}

}  // namespace
}  // namespace tevo::crs
