// The LASzip record and the item lists of the point formats.
#include <gtest/gtest.h>

#include <vector>

#include "tevo/laz/laz.hpp"

namespace tevo::laz {
namespace {

// Each case gives the item list expected for a point format and extra byte count, with item size
// and version. Extra bytes add one Byte item of version 2 to formats 0-5 and one Byte14 item of
// version 3 to formats 6-10, and format 11 gives no items.
TEST(LazVlr, ItemsForEveryPointFormat) {
    struct Case {
        uint8_t format;
        uint16_t extra;
        std::vector<LazItem> items;
    };
    const LazItem p10{ItemType::Point10, 20, 2}, gps{ItemType::GpsTime11, 8, 2}, rgb{ItemType::Rgb12, 6, 2},
        w13{ItemType::Wavepacket13, 29, 1}, p14{ItemType::Point14, 30, 3}, rgb14{ItemType::Rgb14, 6, 3},
        nir14{ItemType::RgbNir14, 8, 3}, w14{ItemType::Wavepacket14, 29, 3};
    const Case cases[] = {
        {0, 0, {p10}},
        {1, 0, {p10, gps}},
        {2, 0, {p10, rgb}},
        {3, 0, {p10, gps, rgb}},
        {4, 0, {p10, gps, w13}},
        {5, 0, {p10, gps, rgb, w13}},
        {6, 0, {p14}},
        {7, 0, {p14, rgb14}},
        {8, 0, {p14, nir14}},
        {9, 0, {p14, w14}},
        {10, 0, {p14, nir14, w14}},
        {3, 27, {p10, gps, rgb, {ItemType::Byte, 27, 2}}},
        {7, 3, {p14, rgb14, {ItemType::Byte14, 3, 3}}},
        {11, 0, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(items_for_format(c.format, c.extra), c.items) << int(c.format) << " +" << c.extra;
    }
}

TEST(LazVlr, RecordsForFormats3And7SerialiseAsLaszipWritesThem) {
    // Format 7 with 3 extra bytes: 34 + 3 x 6 = 52 bytes, compressor 3.
    LazVlr v7 = LazVlr::from_items(items_for_format(7, 3));
    v7.chunk_size = kVariableChunkSize;
    const std::vector<uint8_t> expected7 = {
        3,    0,    0,    0,    2,    2,    0,    0,    0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,  // compressor .. chunk size
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                                      // special EVLR count -1
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                                      // special EVLR offset -1
        3,    0,                                                                             // items
        10,   0,    30,   0,    3,    0,    11,   0,    6, 0, 3, 0, 14,   0,    3,    0,    3, 0};
    EXPECT_EQ(v7.serialize(), expected7);
    // The record size is the sum of the item sizes: 30 + 6 + 3 = 39.
    EXPECT_EQ(v7.record_size(), 39u);
    // This follows from chunk_size having been set to kVariableChunkSize.
    EXPECT_TRUE(v7.variable_chunks());

    const LazVlr v3 = LazVlr::from_items(items_for_format(3, 0));
    EXPECT_EQ(v3.compressor, kCompressorPointwiseChunked);
    // For format 3, from_items picks the pointwise chunked compressor and a chunk size of 50000
    // points.
    EXPECT_EQ(v3.chunk_size, 50000u);
    // The record has 34 fixed bytes up to and including the item count, then 6 bytes per item, so
    // three items give 18.
    EXPECT_EQ(v3.serialize().size(), 34u + 18u);
    // Parsing the serialised record and serialising it again gives back the same bytes.
    auto back = LazVlr::parse(v3.serialize());
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->items, v3.items);
    EXPECT_EQ(back->serialize(), v3.serialize());
}

TEST(LazVlr, ParseRefusesShortRecords) {
    const auto good = LazVlr::from_items(items_for_format(1, 0)).serialize();
    // The cuts are at 0, at 33 (one byte short of the 34-byte fixed part) and one byte short of
    // the last item, and each of them must fail to parse.
    for (size_t cut : {size_t{0}, size_t{33}, good.size() - 1}) {
        EXPECT_FALSE(LazVlr::parse(std::span<const uint8_t>(good).first(cut)).has_value()) << cut;
    }
    // Trailing bytes after the items are tolerated (some writers pad).
    auto padded = good;
    padded.push_back(0);
    EXPECT_TRUE(LazVlr::parse(padded).has_value());
}

}  // namespace
}  // namespace tevo::laz
