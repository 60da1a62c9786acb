/*
 * Checks that the classifier reads the linear unit from a projection's WKT, finds that WKT among a
 * header's records, and scales its fixed distance factors by the result. Each test feeds
 * hand-built inputs and compares exact doubles.
 */
#include "tevo/classify/projection.hpp"
#include "tevo/classify/thresholds.hpp"

#include <gtest/gtest.h>

using namespace tevo;
using namespace tevo::classify;

namespace {
// Builds a record whose data is the text's bytes, with no terminator added.
las::Vlr record(std::string user, uint16_t id, std::string text) {
    las::Vlr v;
    v.user_id = std::move(user);
    v.record_id = id;
    v.data.assign(text.begin(), text.end());
    return v;
}

const char* kFeetWkt =
    R"w(PROJCS["NAD83 / California zone 3 (ftUS)",GEOGCS["NAD83",DATUM["North_American_Datum_1983",)w"
    R"w(SPHEROID["GRS 1980",6378137,298.257222101]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433,)w"
    R"w(AUTHORITY["EPSG","9122"]]],PROJECTION["Lambert_Conformal_Conic_2SP"],UNIT["US survey foot",)w"
    R"w(0.3048006096012192,AUTHORITY["EPSG","9003"]],AUTHORITY["EPSG","2227"]])w";
}  // namespace

// Any factor that is missing, zero, negative, out of range or NaN gives 1.0, as do geographic and
// empty texts. Compound systems take the projected unit: 1 / 0.3048 = 3.280839895013123.
TEST(UnitsPerMeter, TableOfWktTexts) {
    struct Case {
        std::string wkt;
        double want;
    } cases[] = {
        {kFeetWkt, 3.2808333333333337},
        {R"w(PROJCS["x",UNIT["metre",1]])w", 1.0},
        {R"w(PROJCS["x",UNIT["metre", 1.00000000001 ]])w", 1.0},
        {R"w(PROJCS["x",UNIT["foot",0.3048]])w", 3.280839895013123},
        {R"w(GEOGCS["WGS 84",UNIT["degree",0.0174532925199433]])w", 1.0},
        {R"w(PROJCS["x",UNIT["a,b",0.3048]])w", 1.0},
        {R"w(PROJCS["x",UNIT["foot"]])w", 1.0},
        {R"w(COMPD_CS["c",PROJCS["p",UNIT["foot",0.3048]],VERT_CS["v",UNIT["metre",1]]])w", 3.280839895013123},
        {R"w(PROJCS["Réseau",UNIT["foot",0.3048]])w", 3.280839895013123},
        {R"w(PROJCS["x",UNIT["zero",0]])w", 1.0},
        {R"w(PROJCS["x",UNIT["neg",-2]])w", 1.0},
        {R"w(PROJCS["x",UNIT["huge",1e999]])w", 1.0},
        {R"w(PROJCS["x",UNIT["tiny",1e-999]])w", 1.0},
        {R"w(PROJCS["x",UNIT["nan",nan]])w", 1.0},
        {"", 1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(units_per_meter_from_wkt(c.wkt), c.want) << c.wkt;
}

// The record id 2112 wins with any user id, 34735 is skipped, and trailing NULs are cut.
TEST(HeaderWktText, FirstUsableRecord2112InVlrsThenEvlrs) {
    las::Header h;
    h.vlrs.push_back(record("LASF_Projection", 34735, "ignored"));
    // All NULs: unusable, so the search goes on to the EVLR.
    h.vlrs.push_back(record("anything", 2112, std::string("\0\0", 2)));
    h.evlrs.push_back(record("LASF_Projection", 2112, std::string("PROJCS[\"b\"]\0\0", 13)));
    EXPECT_EQ(header_wkt_text(h), "PROJCS[\"b\"]");
    // A usable VLR now comes before the EVLR and is chosen.
    h.vlrs.push_back(record("other", 2112, "PROJCS[\"a\"]"));
    EXPECT_EQ(header_wkt_text(h), "PROJCS[\"a\"]");
    las::Header none;
    EXPECT_EQ(header_wkt_text(none), "");
    las::Header bad;
    // Bytes that are not valid text yield an empty string.
    bad.vlrs.push_back(record("x", 2112, "\xff\xfe"));
    EXPECT_EQ(header_wkt_text(bad), "");
}

// Pole distance is 0.2 per metre: 0.2 × 3.28083 = 0.65617 in feet.
TEST(Thresholds, FixedFactorsTimesUnits) {
    auto feet = ClassificationThresholds::from_units_per_meter(3.2808333333333337);
    EXPECT_EQ(feet.pole_distance, 0.6561666666666668);
    EXPECT_EQ(feet.min_height_above_ground, 3.2808333333333337);
    auto m = ClassificationThresholds::from_units_per_meter(1.0);
    EXPECT_EQ(m.wire_distance, 0.3);
    EXPECT_EQ(m.pole_search_padding, 0.5);
}
