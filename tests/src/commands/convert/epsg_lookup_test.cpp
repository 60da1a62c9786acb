/*
 * Checks the EPSG lookups behind validate_epsg: its answer for known and unknown codes, and its
 * refusal text for arguments that are not u16. Further tests cover the built-in table of vertical
 * systems, the order in which lookup_crs tries its sources, and how wkt_name reads a WKT's name.
 */
#include "tevo/convert/epsg_lookup.hpp"

#include <gtest/gtest.h>

#include "tevo/convert/commands.hpp"

namespace tevo::convert {
namespace {

using app::Json;

// Known codes answer valid with their name, from the main table or a vertical row. Unknown ones, 0
// and 65535 included, still succeed with valid false and a null name; the command is called here
// with a null handle.
TEST(ValidateEpsg, AnswersFoundAndUnknownCodes) {
    const std::pair<uint16_t, const char*> cases[] = {
        {4326, R"({"valid":true,"code":4326,"name":"WGS 84"})"},
        {32610, R"({"valid":true,"code":32610,"name":"WGS 84 / UTM zone 10N"})"},
        {5703, R"({"valid":true,"code":5703,"name":"NAVD88 height"})"},  // built-in vertical row
        {6360, R"j({"valid":true,"code":6360,"name":"NAVD88 height (ftUS)"})j"},
        {0, R"({"valid":false,"code":0,"name":null})"},
        {1234, R"({"valid":false,"code":1234,"name":null})"},
        {65535, R"({"valid":false,"code":65535,"name":null})"},
    };
    for (const auto& [code, answer] : cases) {
        auto r = validate_epsg_command(nullptr, Json{{"code", code}});
        ASSERT_TRUE(r) << code;
        EXPECT_EQ(r->dump(), answer);
    }
}

// Decoding failures are wrapped with the argument and command names; a missing code gets its own
// message under the same prefix.
TEST(ValidateEpsg, RefusesCodesThatAreNotU16) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"code":65536})",
         "invalid args `code` for command `validate_epsg`: invalid value: integer `65536`, expected u16"},
        {R"({"code":-1})",
         "invalid args `code` for command `validate_epsg`: invalid value: integer `-1`, expected u16"},
        {R"({"code":4326.5})",
         "invalid args `code` for command `validate_epsg`: invalid type: floating point `4326.5`, expected u16"},
        {R"({"code":"4326"})",
         "invalid args `code` for command `validate_epsg`: invalid type: string \"4326\", expected u16"},
        {R"({})", "invalid args `code` for command `validate_epsg`: command validate_epsg missing required key code"},
    };
    for (const auto& [args, text] : cases) {
        auto r = validate_epsg_command(nullptr, Json::parse(args));
        ASSERT_FALSE(r) << args;
        EXPECT_EQ(r.error(), text);
    }
}

// Each of the five rows is pinned by WKT length, must be named by its WKT's first quoted text,
// must contain ",2005," and has no space after its last quote. A horizontal code such as 4326
// finds no row.
TEST(VerticalCrsTable, RowsAreExactAndNamedByTheirWkt) {
    const std::pair<uint16_t, size_t> lengths[] = {{3855, 183}, {5703, 203}, {5714, 180}, {5866, 222}, {6360, 235}};
    ASSERT_EQ(VerticalCrsTable::rows().size(), 5u);
    for (const auto& [code, length] : lengths) {
        const VerticalCrs* row = VerticalCrsTable::find(code);
        ASSERT_NE(row, nullptr) << code;
        EXPECT_EQ(row->wkt.size(), length) << code;
        EXPECT_EQ(wkt_name(row->wkt), std::string(row->name)) << code;
        EXPECT_NE(row->wkt.find(",2005,"), std::string_view::npos) << code;
        EXPECT_EQ(row->wkt.find(' ', row->wkt.rfind('"') + 1), std::string_view::npos) << code;
    }
    EXPECT_EQ(VerticalCrsTable::find(4326), nullptr);
}

// lookup_crs returns the main table's entry when there is one, otherwise the vertical row's WKT
// unchanged, otherwise nothing.
TEST(LookupCrs, TableFirstThenVerticalRowsThenNothing) {
    auto wgs84 = lookup_crs(4326);
    ASSERT_TRUE(wgs84);
    EXPECT_EQ(wgs84->name, "WGS 84");
    EXPECT_EQ(wgs84->wkt.rfind("GEOGCS[\"WGS 84\",", 0), 0u);
    auto navd = lookup_crs(5703);
    ASSERT_TRUE(navd);
    EXPECT_EQ(navd->wkt, std::string(VerticalCrsTable::find(5703)->wkt));
    EXPECT_FALSE(lookup_crs(1234));
}

TEST(WktName, TextBetweenTheFirstTwoQuotes) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"(PROJCS["WGS 84 / UTM zone 10N",GEOGCS["WGS 84"]])", "WGS 84 / UTM zone 10N"},
        {"no quotes at all", std::nullopt},
        {R"(one " quote)", std::nullopt},
        {R"(""GEOGCS["x"])", ""},
        {R"(X[1,"a\"b"])", "a\\"},  // no unescaping
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(wkt_name(text), name) << text;
}

}  // namespace
}  // namespace tevo::convert
