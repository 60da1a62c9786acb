// The writer's pure parts: grid depth and cells, and the WKT correction.
#include <gtest/gtest.h>

#include <string>

#include "tevo/copc/writer.hpp"

namespace tevo::copc {
namespace {

// With the default node size, the depth rises by one at 40961, 172033, 696321 and so on, each
// boundary about four times the last. Zero or negative counts give depth 0.
TEST(GridMaxDepth, GrowsWithTheAnnouncedCount) {
    struct Case {
        int32_t n;
        uint64_t depth;
    };
    const Case cases[] = {
        {8448, 1},      {40960, 1},      {40961, 2},       {172032, 2},       {172033, 3},
        {696321, 4},    {1000000, 4},    {2793473, 5},     {11182081, 6},     {44736513, 7},
        {100000000, 7}, {178954241, 8},  {715825152, 8},   {715825153, 9},    {2147483647, 9},
        {0, 0},         {-5, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(grid_max_depth(c.n, kDefaultMaxNodeSize), c.depth) << c.n;
}

// Level 0 has 147 cells per side, and deeper levels have 221 * 2^level: 442, 884, 512*221 =
// 113152. Level 12 gives 905216, which must stay under 2^20 because each index is packed into 20
// bits.
TEST(GridCells, RootUses147AndDeeperLevels221PerNodeSide) {
    EXPECT_EQ(grid_cells(0), 147u);
    EXPECT_EQ(grid_cells(1), 442u);
    EXPECT_EQ(grid_cells(2), 884u);
    EXPECT_EQ(grid_cells(9), 113152u);
    EXPECT_LT(grid_cells(12), uint64_t{1} << 20);
}

// The key is laid out as level in bits 60 and up, then x in bits 40..59, y in bits 20..39 and z in
// bits 0..19.
TEST(GridCellKey, PacksLevelAndClampedCellIndices) {
    CopcInfo info;
    info.center_x = info.center_y = info.center_z = 0;
    info.halfsize = 0.5;  // origin -0.5, width 1
    struct Case {
        uint32_t level;
        double x, y, z;
        uint64_t cx, cy, cz;
    };
    // At level 0, x 0.0 gives (0 + 0.5) / 1 * 147 = 73.5, which truncates to 73, and the far
    // face's 147 clamps to 146. At level 1, -0.001 gives 0.499 * 442 = 220.56, which becomes 220.
    // At level 9, 0.5 clamps to 113151.
    const Case cases[] = {
        {0, -0.5, -0.5, -0.5, 0, 0, 0},
        {0, 0.5, 0.5, 0.5, 146, 146, 146},  // the far face falls into the last cell
        {0, 0.0, -0.5, 0.5, 73, 0, 146},
        {1, 0.0, 0.0, 0.0, 221, 221, 221},
        {1, -0.001, 0.0, 0.0, 220, 221, 221},
        {9, 0.5, -0.5, 0.0, 113151, 0, 56576},
    };
    for (const Case& c : cases) {
        const uint64_t key = grid_cell_key(c.level, info, c.x, c.y, c.z);
        EXPECT_EQ(key >> 60, c.level);
        EXPECT_EQ((key >> 40) & 0xFFFFF, c.cx) << c.level << " " << c.x;
        EXPECT_EQ((key >> 20) & 0xFFFFF, c.cy) << c.level << " " << c.y;
        EXPECT_EQ(key & 0xFFFFF, c.cz) << c.level << " " << c.z;
    }
    // Same cell indices on different levels are different keys.
    EXPECT_NE(grid_cell_key(0, info, -0.5, -0.5, -0.5), grid_cell_key(1, info, -0.5, -0.5, -0.5));
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// The tests show that "2005," goes behind the first quote-comma after the first VERT_DATUM, unless
// the next non-white character is a digit.
TEST(PatchVerticalDatumType, FillsInAMissingDatumTypeOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Three NUL bytes act as trailing padding. They survive when nothing changes and are dropped
    // from a patched text, as the AUTHORITY[ case shows.
    const std::string nuls("\0\0\0", 3);
    const Case cases[] = {
        {R"(VERT_DATUM["NAVD88",AUTHORITY["EPSG","5103"]])", R"(VERT_DATUM["NAVD88",2005,AUTHORITY["EPSG","5103"]])"},
        {R"(VERT_DATUM["NAVD88", 2005,AUTHORITY["EPSG","5103"]])", R"(VERT_DATUM["NAVD88", 2005,AUTHORITY["EPSG","5103"]])"},
        // Inserted right behind the comma, before the white space.
        {R"(VERT_DATUM["NAVD88", AUTHORITY["EPSG","5103"]])", R"(VERT_DATUM["NAVD88",2005, AUTHORITY["EPSG","5103"]])"},
        {R"(VERT_DATUM["NAVD88",)", R"(VERT_DATUM["NAVD88",2005,)"},
        {"VERT_DATUM[\"NAVD88\",  \t", "VERT_DATUM[\"NAVD88\",2005,  \t"},
        // Unicode white space before a digit still counts as present.
        {"VERT_DATUM[\"NAVD88\",\u30002005]", "VERT_DATUM[\"NAVD88\",\u30002005]"},
        // Only the first VERT_DATUM and the first quote-comma behind it count.
        {R"(GEOGCS["a",1] VERT_DATUM["b",X] VERT_DATUM["c",Y])", R"(GEOGCS["a",1] VERT_DATUM["b",2005,X] VERT_DATUM["c",Y])"},
        {R"(PROJCS["x",GEOGCS["y"]])" + nuls, R"(PROJCS["x",GEOGCS["y"]])" + nuls},
        {R"(VERT_DATUM["NAVD88"])" + nuls, R"(VERT_DATUM["NAVD88"])" + nuls},
        {R"(VERT_DATUM["NAVD88",AUTHORITY[])" + nuls, R"(VERT_DATUM["NAVD88",2005,AUTHORITY[])"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(text_of(patch_vertical_datum_type(bytes_of(c.in))), c.out) << c.in;
}

// The trailing 0xFF makes the bytes invalid UTF-8, so this text, which would otherwise be patched,
// comes back unchanged.
TEST(PatchVerticalDatumType, LeavesInvalidUtf8Untouched) {
    std::vector<uint8_t> data = bytes_of(R"(VERT_DATUM["NAVD88",AUTHORITY)");
    data.push_back(0xFF);
    EXPECT_EQ(patch_vertical_datum_type(data), data);
}

}  // namespace
}  // namespace tevo::copc
