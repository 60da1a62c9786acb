/*
 * Pins what decode_crs_options accepts and the exact error text it gives otherwise. An object is
 * read by the case-sensitive keys sourceEpsg, targetEpsg and verticalEpsg, and other keys are
 * ignored. An array must hold exactly three entries read by position. Null leaves a code unset,
 * and each code must be an integer from 0 to 65535.
 */
#include "tevo/convert/crs_options.hpp"

#include <gtest/gtest.h>

namespace tevo::convert {
namespace {

using app::Json;

TEST(DecodeCrsOptions, AcceptedShapes) {
    struct Case {
        const char* json;
        CrsOptions expected;
    };
    // 0 and 65535 are the inclusive ends of the accepted range; unknown keys are passed over
    // whatever nested value they hold.
    const Case cases[] = {
        {R"({})", {}},
        {R"({"note":[1,2,{"x":"anything"}]})", {}},
        {R"({"targetEpsg":32610,"note":"ignored"})", {std::nullopt, 32610, std::nullopt}},
        {R"({"sourceEpsg":4326,"targetEpsg":32610,"verticalEpsg":5703})", {4326, 32610, 5703}},
        {R"({"sourceEpsg":null,"targetEpsg":0,"verticalEpsg":65535})", {std::nullopt, 0, 65535}},
        {R"({"SourceEpsg":4326,"targetepsg":32610})", {}},  // keys are case-sensitive
        {R"({"note":"x","sourceEpsg":4326})", {4326, std::nullopt, std::nullopt}},
        {R"([null,32610,null])", {std::nullopt, 32610, std::nullopt}},
        {R"([4326,32610,5703])", {4326, 32610, 5703}},
    };
    for (const auto& c : cases) {
        auto r = decode_crs_options(Json::parse(c.json));
        ASSERT_TRUE(r) << c.json << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.json;
    }
}

// Messages name the JSON kind found, then expect u16 for a code or struct CrsOptions for the whole
// value. An array's present elements are decoded before its length is judged, so a bad element is
// reported first; too many elements get their own wording.
TEST(DecodeCrsOptions, RefusedShapes) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"sourceEpsg":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"sourceEpsg":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"sourceEpsg":"4326"})", "invalid type: string \"4326\", expected u16"},
        {R"({"sourceEpsg":4326.0})", "invalid type: floating point `4326.0`, expected u16"},
        {R"({"sourceEpsg":true})", "invalid type: boolean `true`, expected u16"},
        // Members are visited in ascending key order: the source's fault is named first.
        {R"({"targetEpsg":"x","sourceEpsg":70000})", "invalid value: integer `70000`, expected u16"},
        {R"("4326")", "invalid type: string \"4326\", expected struct CrsOptions"},
        {R"(true)", "invalid type: boolean `true`, expected struct CrsOptions"},
        {R"(5)", "invalid type: integer `5`, expected struct CrsOptions"},
        {R"([4326,32610])", "invalid length 2, expected struct CrsOptions with 3 elements"},
        {R"([])", "invalid length 0, expected struct CrsOptions with 3 elements"},
        {R"([4326,32610,5703,1])", "invalid length 4, expected fewer elements in array"},
        // Elements present are decoded before the length is judged.
        {R"([4326,"x"])", "invalid type: string \"x\", expected u16"},
        {R"([1,2,70000,4])", "invalid value: integer `70000`, expected u16"},
    };
    for (const auto& [json, text] : cases) {
        auto r = decode_crs_options(Json::parse(json));
        ASSERT_FALSE(r) << json;
        EXPECT_EQ(r.error(), text) << json;
    }
}

}  // namespace
}  // namespace tevo::convert
