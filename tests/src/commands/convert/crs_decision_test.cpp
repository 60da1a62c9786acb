/*
 * Checks how decide_crs turns the three optional EPSG codes of CrsOptions and a LAS header into a
 * decision: the source code it settles on, whether points must be reprojected, and the WKT to
 * write. Table-driven cases cover the choice rules, the vertical-only path that must read the
 * file's own horizontal system, refusals, and the size limit of a record. Helper tests then cover
 * finding, trimming, stripping and replacing the header's coordinate-system records. The last
 * tests cover projection_for_epsg and transform_point, whose results are compared with PROJ's
 * cs2cs tool when it can be run.
 */
#include "tevo/convert/crs_decision.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "crs/proj_wkt.hpp"
#include "test_las.hpp"
#include "tevo/convert/epsg_lookup.hpp"

namespace tevo::convert {
namespace {

using testing::epsg_wkt;
using testing::geotiff_record;
using testing::header_with;
using testing::make_vlr;
using testing::wkt_record;

// WKT of the built-in vertical row for 5703; the expected compounds end with it, and find's result
// is dereferenced without a check, so that row must exist.
std::string navd88() { return std::string(VerticalCrsTable::find(5703)->wkt); }

// One row of the Rules table: options and header go in, then come the source code, reprojection
// flag and WKT the decision must hold. The target is not listed because it must equal
// options.target_epsg in every row.
struct DecisionCase {
    const char* name;
    CrsOptions options;
    las::Header header;
    std::optional<uint16_t> source;
    bool reproject;
    std::optional<std::string> wkt;
};

TEST(DecideCrs, Rules) {
    const std::string utm = epsg_wkt(32610);
    const std::string own = std::string(R"(PROJCS["My Own",GEOGCS["x"]])");
    // Worked row: source 32610 given, header saying 4326, target 32610 gives source 32610 and no
    // reprojection, since source and target agree. The last row pairs an unreadable own WKT with
    // an unknown vertical code and still succeeds, so an unknown vertical ends the decision before
    // the file's horizontal system is read.
    const DecisionCase cases[] = {
        {"no options", {}, header_with({geotiff_record(32610)}), std::nullopt, false, std::nullopt},
        {"source alone assigns without detection",
         {4326, std::nullopt, std::nullopt},
         header_with({}),
         std::nullopt,
         false,
         epsg_wkt(4326)},
        {"target equal to the detected source: rewrite only",
         {std::nullopt, 32610, std::nullopt},
         header_with({geotiff_record(32610)}),
         32610,
         false,
         utm},
        {"target with a given source reprojects", {4326, 32610, std::nullopt}, header_with({}), 4326, true, utm},
        {"given source wins over the header",
         {32610, 32610, std::nullopt},
         header_with({geotiff_record(4326)}),
         32610,
         false,
         utm},
        {"horizontal and vertical give a compound",
         {4326, 32610, 5703},
         header_with({}),
         4326,
         true,
         "COMPD_CS[\"WGS 84 / UTM zone 10N + NAVD88 height\"," + utm + "," + navd88() + "]"},
        {"unknown vertical drops the whole WKT",
         {4326, std::nullopt, 1},
         header_with({}),
         std::nullopt,
         false,
         std::nullopt},
        {"unknown horizontal drops the whole WKT",
         {1234, std::nullopt, 5703},
         header_with({}),
         std::nullopt,
         false,
         std::nullopt},
        {"unknown source code alone: no WKT, no failure yet",
         {1234, std::nullopt, std::nullopt},
         header_with({}),
         std::nullopt,
         false,
         std::nullopt},
        {"vertical alone, unknown vertical",
         {std::nullopt, std::nullopt, 1},
         header_with({wkt_record(own)}),
         std::nullopt,
         false,
         std::nullopt},
    };
    // Every row must succeed; the row name is streamed into each failure so the failing row can be
    // told apart.
    for (const auto& c : cases) {
        auto d = decide_crs(c.options, c.header);
        ASSERT_TRUE(d) << c.name << ": " << d.error();
        EXPECT_EQ(d->source_epsg, c.source) << c.name;
        // The target is passed through unchanged in every row, whatever else was decided.
        EXPECT_EQ(d->target_epsg, c.options.target_epsg) << c.name;
        EXPECT_EQ(d->reproject, c.reproject) << c.name;
        EXPECT_EQ(d->wkt, c.wkt) << c.name;
    }
}

// With only a vertical code, decide_crs builds a compound from whatever horizontal system the file
// carries, in any of the record shapes below. It falls back to the bare vertical WKT when the file
// has none.
TEST(DecideCrs, VerticalAloneKeepsTheFilesHorizontalSystem) {
    const std::string utm = epsg_wkt(32610);
    struct Case {
        const char* name;
        las::Header header;
        const char* horizontal;  // EPSG code PROJ reads in the written compound; "" for none
    };
    // header_with's second list holds extended records, so the WKT2 compound row also proves those
    // are searched. Trailing NULs after a WKT must be dropped before it is read, and a WKT PROJ
    // refuses can still give its AUTHORITY code.
    const Case cases[] = {
        {"WKT1 projected, trailing NULs", header_with({wkt_record(utm + std::string(3, '\0'))}), "32610"},
        {"WKT1 compound", header_with({wkt_record(testing::epsg_compound_as("32610", "5714", PJ_WKT1_GDAL))}),
         "32610"},
        {"WKT2 projected", header_with({wkt_record(testing::epsg_wkt_as("32610", PJ_WKT2_2019))}), "32610"},
        {"WKT2 compound", header_with({}, {wkt_record(testing::epsg_compound_as("32610", "5714", PJ_WKT2_2019))}),
         "32610"},
        {"GeoTIFF only", header_with({geotiff_record(32610)}), "32610"},
        {"WKT PROJ refuses, GeoTIFF beside it", header_with({wkt_record("LOCAL_CS[x]"), geotiff_record(32610)}),
         "32610"},
        {"WKT PROJ refuses, naming its code", header_with({wkt_record(R"(PROJCS["x",AUTHORITY["EPSG","32610"]])")}),
         "32610"},
        {"WKT of a vertical system alone", header_with({wkt_record(testing::epsg_wkt_as("5714", PJ_WKT1_GDAL))}), ""},
        {"empty WKT", header_with({wkt_record(std::string(4, '\0'))}), ""},
        {"no record", header_with({}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decide_crs({std::nullopt, std::nullopt, 5703}, c.header);
        ASSERT_TRUE(d) << d.error();
        EXPECT_FALSE(d->reproject);
        ASSERT_TRUE(d->wkt);
        // An empty horizontal string means no horizontal system was found, so the result must be
        // exactly the NAVD88 WKT rather than a compound.
        if (!*c.horizontal) {
            EXPECT_EQ(*d->wkt, navd88());
            continue;
        }
        // Reads the written WKT back through PROJ and compares the identified codes rather than
        // the text, so rows that start from WKT1, WKT2 or GeoTIFF are judged alike.
        auto reading = testing::proj_reading(*d->wkt);
        ASSERT_TRUE(reading) << *d->wkt;
        EXPECT_EQ(reading->type, PJ_TYPE_COMPOUND_CRS);
        EXPECT_EQ(reading->horizontal, c.horizontal);
        EXPECT_EQ(reading->vertical, "5703");
        // Whatever form the file held, the compound is written in WKT1 form, named from both
        // parts, and must start at offset 0.
        EXPECT_EQ(d->wkt->find("COMPD_CS[\"WGS 84 / UTM zone 10N + NAVD88 height\","), 0u) << *d->wkt;
    }
}

// A known vertical code with a horizontal WKT that PROJ cannot read and that names no code fails
// with kHorizontalNotRead rather than writing the vertical alone.
TEST(DecideCrs, VerticalAloneRefusesAHorizontalSystemItCannotRead) {
    for (const char* own : {R"(PROJCS["My Own",GEOGCS["x"]])", "LOCAL_CS[x]"}) {
        auto d = decide_crs({std::nullopt, std::nullopt, 5703}, header_with({wkt_record(own)}));
        ASSERT_FALSE(d) << own;
        EXPECT_EQ(d.error(), kHorizontalNotRead);
    }
    // Given a source code, the file's own system is not asked for.
    auto given = decide_crs({32610, std::nullopt, 5703}, header_with({wkt_record("LOCAL_CS[x]")}));
    ASSERT_TRUE(given) << given.error();
    EXPECT_TRUE(given->wkt);
}

// Asking for a target with no source code fails when the header gives nothing usable; a WKT record
// whose bytes are not WKT counts as undetectable, like no record at all.
TEST(DecideCrs, TargetWithoutDetectableSourceFails) {
    for (const auto& header : {header_with({}), header_with({make_vlr("LASF_Projection", 2112, "garbage")})}) {
        auto d = decide_crs({std::nullopt, 32610, std::nullopt}, header);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), kSourceNotDetected);
        // The message length is pinned exactly, so any edit to kSourceNotDetected's text must
        // update this count.
        EXPECT_EQ(d.error().size(), 90u);
    }
}

TEST(DecideCrs, RefusesAWktThatCannotFitARecord) {
    // The file's own WKT is long enough that the compound cannot be stored.
    const std::string huge = "PROJCS[\"Huge\"," + std::string(65600, 'x') + "]";
    // 65600 filler characters alone exceed the 65535 bytes a record can hold, so the compound must
    // be refused with a message naming that limit.
    auto d = decide_crs({std::nullopt, std::nullopt, 5703}, header_with({}, {wkt_record(huge)}));
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().find("too long"), std::string::npos) << d.error();
    EXPECT_NE(d.error().find("65535"), std::string::npos) << d.error();

    // make_wkt_vlr enforces the same bound directly: 65535 bytes fit and one more does not.
    auto v = make_wkt_vlr(std::string(65536, 'x'));
    ASSERT_FALSE(v);
    EXPECT_TRUE(make_wkt_vlr(std::string(65535, 'x')));
}

// find_header_wkt matches user id LASF_Projection in any case with record 2112, and searches VLRs
// before EVLRs. It skips records whose bytes are not valid UTF-8 and drops trailing NULs, so a
// record of NULs alone yields an empty string rather than nothing.
TEST(FindHeaderWkt, VlrsBeforeEvlrsAndOnlyUtf8) {
    const std::string bad_utf8 = "PROJCS[\"\xC3\x28\"]";
    struct Case {
        const char* name;
        las::Header header;
        std::optional<std::string> wkt;
    };
    const Case cases[] = {
        {"none", header_with({geotiff_record(32610)}), std::nullopt},
        {"VLR wins over EVLR", header_with({wkt_record("A")}, {wkt_record("B")}), "A"},
        {"EVLR when no VLR", header_with({}, {wkt_record("B")}), "B"},
        {"invalid UTF-8 passed over", header_with({wkt_record(bad_utf8)}, {wkt_record("B")}), "B"},
        {"user id in any case", header_with({make_vlr("lasf_PROJECTION", 2112, "C")}), "C"},
        {"other user id is not WKT", header_with({make_vlr("liblas", 2112, "D")}), std::nullopt},
        {"NULs only gives the empty text", header_with({wkt_record(std::string(4, '\0'))}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(find_header_wkt(c.header), c.wkt) << c.name;
}

// Only NULs at the end are removed; in a\0b\0 the inner NUL stays, leaving a\0b of length 3.
TEST(TrimTrailingNuls, OnlyAtTheEnd) {
    EXPECT_EQ(trim_trailing_nuls(std::string("abc\0\0\0", 6)), "abc");
    EXPECT_EQ(trim_trailing_nuls(std::string("\0\0", 2)), "");
    EXPECT_EQ(trim_trailing_nuls(std::string("a\0b\0", 4)), std::string("a\0b", 3));
}

// LASF_Projection records in any case with ids 2112, 34735, 34736 and 34737 are removed. Another
// id under that user, the same id under another user, and unrelated records stay in their original
// order.
TEST(StripCrsVlrs, RemovesExactlyTheCoordinateSystemRecords) {
    std::vector<las::Vlr> vlrs = {
        make_vlr("LASF_Projection", 2112, "w"),  make_vlr("lasf_projection", 34735, "k"),
        make_vlr("LASF_PROJECTION", 34736, "d"), make_vlr("LASF_Projection", 34737, "a"),
        make_vlr("LASF_Projection", 1, "other"), make_vlr("liblas", 2112, "kept"),
        make_vlr("LASF_Spec", 4, "extra bytes"),
    };
    strip_crs_vlrs(vlrs);
    ASSERT_EQ(vlrs.size(), 3u);
    EXPECT_EQ(vlrs[0].record_id, 1);
    EXPECT_EQ(vlrs[1].user_id, "liblas");
    EXPECT_EQ(vlrs[2].user_id, "LASF_Spec");
}

// header_with_wkt returns a copy without its coordinate-system records, VLR or EVLR. It appends
// the new WKT record (LASF_Projection, id 2112, empty description) after the kept VLRs and carries
// over point format and transforms.
TEST(HeaderWithWkt, ReplacesCrsRecordsAndKeepsTheRest) {
    las::Header h =
        testing::file_header(3, {geotiff_record(32610), make_vlr("LASF_Spec", 0, "lookup")}, 0.01, {100, 200, 0});
    h.evlrs = {wkt_record("old"), make_vlr("keep", 7, "e")};
    auto out = header_with_wkt(h, "NEW");
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->vlrs.size(), 2u);
    EXPECT_EQ(out->vlrs[0].user_id, "LASF_Spec");
    EXPECT_EQ(out->vlrs[1].user_id, "LASF_Projection");
    EXPECT_EQ(out->vlrs[1].record_id, 2112);
    EXPECT_EQ(out->vlrs[1].description, "");
    EXPECT_EQ(std::string(out->vlrs[1].data.begin(), out->vlrs[1].data.end()), "NEW");
    ASSERT_EQ(out->evlrs.size(), 1u);
    EXPECT_EQ(out->evlrs[0].user_id, "keep");
    EXPECT_EQ(out->point_format, h.point_format);
    EXPECT_EQ(out->transforms, h.transforms);
}

// Only codes defined in the projection table give a projection: 5703 is refused although
// lookup_crs knows it as a vertical row, and 0 is refused with the same message shape.
TEST(ProjectionForEpsg, OnlyTheDefinitionTableCounts) {
    auto vertical = projection_for_epsg(5703);
    ASSERT_FALSE(vertical);
    EXPECT_EQ(vertical.error(), "Unknown EPSG code: 5703");
    EXPECT_EQ(projection_for_epsg(0).error(), "Unknown EPSG code: 0");
    EXPECT_TRUE(projection_for_epsg(32610));
}

// PROJ's own command-line tool; EPSG:4326 takes latitude first there.
std::optional<std::pair<double, double>> cs2cs(const std::string& from, const std::string& to, double a, double b) {
    // The point is piped in as "a b 0" and stderr is discarded, so a missing tool shows up only as
    // output that does not parse, giving nullopt.
    const std::string cmd = "echo '" + std::to_string(a) + " " + std::to_string(b) + " 0' | cs2cs -f %.6f " + from +
                            " " + to + " 2>/dev/null";
    // pclose is the deleter, so the child process is closed on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    if (!pipe) return std::nullopt;
    double x = 0, y = 0;
    if (fscanf(pipe.get(), "%lf %lf", &x, &y) != 2) return std::nullopt;
    return std::make_pair(x, y);
}

// transform_point takes and returns geographic values as longitude then latitude in degrees, while
// cs2cs is fed 45.0, -122.5 in its latitude-first order. z passes through unchanged, and the round
// trip must land within 1e-8 degrees.
TEST(TransformPoint, GeographicSidesAreInDegrees) {
    auto wgs84 = projection_for_epsg(4326);
    auto utm = projection_for_epsg(32610);
    ASSERT_TRUE(wgs84 && utm);

    auto forward = transform_point(*wgs84, *utm, -122.5, 45.0, 100.0);
    ASSERT_TRUE(forward) << forward.error();
    auto expected = cs2cs("EPSG:4326", "EPSG:32610", 45.0, -122.5);
    // The skip comes after the forward transform is already asserted, so that part is checked even
    // without cs2cs.
    if (!expected) GTEST_SKIP() << "cs2cs not available";
    EXPECT_NEAR(forward->x, expected->first, 0.001);
    EXPECT_NEAR(forward->y, expected->second, 0.001);
    EXPECT_DOUBLE_EQ(forward->z, 100.0);

    auto back = transform_point(*utm, *wgs84, forward->x, forward->y, 100.0);
    ASSERT_TRUE(back) << back.error();
    EXPECT_NEAR(back->x, -122.5, 1e-8);
    EXPECT_NEAR(back->y, 45.0, 1e-8);
}

}  // namespace
}  // namespace tevo::convert
