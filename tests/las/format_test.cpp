/*
 * Checks point format descriptions for the numbers 0 to 10: each number's optional attributes and
 * record length, the round trip through from_u8 and to_u8, and the compression bits read apart
 * from the number. It also checks that numbers above 10, and sets of attributes that no number
 * has, are refused.
 */
#include <gtest/gtest.h>

#include "tevo/las/format.hpp"

namespace tevo::las {
namespace {

// One expected row: the attribute flags of a format number and its record length without extra
// bytes.
struct FormatRow {
    uint8_t number;
    bool gps, color, nir, waveform, extended;
    uint16_t len;
};

TEST(Format, EachNumberHasItsAttributesAndRecordLength) {
    const FormatRow rows[] = {
        {0, false, false, false, false, false, 20}, {1, true, false, false, false, false, 28},
        {2, false, true, false, false, false, 26},  {3, true, true, false, false, false, 34},
        {4, true, false, false, true, false, 57},   {5, true, true, false, true, false, 63},
        {6, true, false, false, false, true, 30},   {7, true, true, false, false, true, 36},
        {8, true, true, true, false, true, 38},     {9, true, false, false, true, true, 59},
        {10, true, true, true, true, true, 67},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.number));
        auto f = Format::from_u8(r.number);
        ASSERT_TRUE(f) << f.error();
        EXPECT_EQ(f->has_gps_time, r.gps);
        EXPECT_EQ(f->has_color, r.color);
        EXPECT_EQ(f->has_nir, r.nir);
        EXPECT_EQ(f->has_waveform, r.waveform);
        EXPECT_EQ(f->is_extended, r.extended);
        EXPECT_FALSE(f->is_compressed);
        EXPECT_EQ(f->len(), r.len);
        // Extra bytes add straight onto the record length: format 6 with 5 extra bytes gives 30 +
        // 5 = 35.
        f->extra_bytes = 5;
        EXPECT_EQ(f->len(), r.len + 5);
        auto n = f->to_u8();
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, r.number);
        // for_number gives the same description as from_u8 for a valid number.
        EXPECT_EQ(Format::for_number(r.number), Format::from_u8(r.number).value());
    }
}

TEST(Format, CompressionBitsAreReadApartFromTheNumber) {
    struct Row {
        uint8_t byte;
        uint8_t number;
        bool compressed;
    };
    // 0x87 is 7 with the top bit set, 0xC6 is 6 with both top bits set, 0x43 is 3 with only the
    // second bit set, and 0x08 has neither, so it is plain format 8.
    for (auto r : {Row{0x87, 7, true}, Row{0xC6, 6, true}, Row{0x43, 3, true}, Row{0x08, 8, false}}) {
        SCOPED_TRACE(int(r.byte));
        auto f = Format::from_u8(r.byte);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->is_compressed, r.compressed);
        EXPECT_EQ(f->to_u8().value(), r.number);
    }
}

TEST(Format, NumbersAboveTenAreRefusedNamingTheNumber) {
    struct Row {
        uint8_t byte;
        const char* text;
    };
    // The text names the number with the compression bits taken off: 0x8C is 128 + 12, so it
    // reports 12.
    for (auto r : {Row{11, "invalid point format: point format 11"}, Row{0x8C, "invalid point format: point format 12"},
                   Row{63, "invalid point format: point format 63"}}) {
        auto f = Format::from_u8(r.byte);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error(), r.text);
    }
}

TEST(Format, AttributesThatNoFormatHasAreRefused) {
    // NIR, color and GPS time without the extended flag match no format, because those three come
    // together only in 8 and 10, which are extended.
    Format nir_without_extended;
    nir_without_extended.has_nir = true;
    nir_without_extended.has_color = true;
    nir_without_extended.has_gps_time = true;
    auto n = nir_without_extended.to_u8();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().rfind("invalid point format: ", 0), 0u) << n.error();

    Format extended_without_gps;
    // Every extended format carries GPS time, so the extended flag alone is refused.
    extended_without_gps.is_extended = true;
    EXPECT_FALSE(extended_without_gps.to_u8());
}

}  // namespace
}  // namespace tevo::las
