// Header building: the WKT correction of kept WKT records.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "writer_header.hpp"

namespace tevo::copc {
namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(PatchVerticalDatumType, FillsInAMissingDatumTypeOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string nuls("\0\0\0", 3);
    const Case cases[] = {
        {R"(VERT_DATUM["NAVD88",AUTHORITY["EPSG","5103"]])", R"(VERT_DATUM["NAVD88",2005,AUTHORITY["EPSG","5103"]])"},
        {R"(VERT_DATUM["NAVD88", 2005,AUTHORITY["EPSG","5103"]])",
         R"(VERT_DATUM["NAVD88", 2005,AUTHORITY["EPSG","5103"]])"},
        // Inserted right behind the comma, before the white space.
        {R"(VERT_DATUM["NAVD88", AUTHORITY["EPSG","5103"]])", R"(VERT_DATUM["NAVD88",2005, AUTHORITY["EPSG","5103"]])"},
        {R"(VERT_DATUM["NAVD88",)", R"(VERT_DATUM["NAVD88",2005,)"},
        {"VERT_DATUM[\"NAVD88\",  \t", "VERT_DATUM[\"NAVD88\",2005,  \t"},
        // Unicode white space before a digit still counts as present.
        {"VERT_DATUM[\"NAVD88\",\u30002005]", "VERT_DATUM[\"NAVD88\",\u30002005]"},
        // Only the first VERT_DATUM and the first quote-comma behind it count.
        {R"(GEOGCS["a",1] VERT_DATUM["b",X] VERT_DATUM["c",Y])",
         R"(GEOGCS["a",1] VERT_DATUM["b",2005,X] VERT_DATUM["c",Y])"},
        {R"(PROJCS["x",GEOGCS["y"]])" + nuls, R"(PROJCS["x",GEOGCS["y"]])" + nuls},
        {R"(VERT_DATUM["NAVD88"])" + nuls, R"(VERT_DATUM["NAVD88"])" + nuls},
        {R"(VERT_DATUM["NAVD88",AUTHORITY[])" + nuls, R"(VERT_DATUM["NAVD88",2005,AUTHORITY[])"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(text_of(patch_vertical_datum_type(bytes_of(c.in))), c.out) << c.in;
}

TEST(PatchVerticalDatumType, LeavesInvalidUtf8Untouched) {
    std::vector<uint8_t> data = bytes_of(R"(VERT_DATUM["NAVD88",AUTHORITY)");
    data.push_back(0xFF);
    EXPECT_EQ(patch_vertical_datum_type(data), data);
}

}  // namespace
}  // namespace tevo::copc
