/*
 * Checks the header model, its raw stored form and VLRs. Header::into_raw turns the model into a
 * RawHeader, and to_bytes gives the stored block. read_raw parses bytes back with
 * RawHeader::read_from, and Builder::from_raw followed by into_header turns a raw header back into
 * the model. Further tests cover point counting and bounds in add_point, the format check on
 * points, VLR storage in 54- and 60-byte headers, text decoding of raw VLRs, and find_vlr.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sample_points.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/las/header.hpp"

namespace tevo::las {
namespace {

using testing::read_file;
using testing::temp_dir;
using testing::write_file;

// Writes the bytes to a file because RawHeader::read_from reads from an io::FileReader; a failed
// open is returned as the error text.
Expected<RawHeader, std::string> read_raw(const std::vector<uint8_t>& bytes, const std::string& dir) {
    const std::string path = dir + "/h.bin";
    write_file(path, bytes);
    auto in = io::FileReader::open(path);
    if (!in) return unexpected(in.error());
    return RawHeader::read_from(*in);
}

TEST(RawHeader, BlockSizeAndFieldsFollowTheVersion) {
    const std::string dir = temp_dir("raw_header");
    struct Row {
        Version version;
        size_t size;
    };
    // Block sizes are 227 before 1.3 (0.9 included), 235 for 1.3 and 375 for 1.4.
    for (auto r : {Row{{1, 0}, 227}, Row{{1, 2}, 227}, Row{{1, 3}, 235}, Row{{1, 4}, 375}, Row{{0, 9}, 227}}) {
        SCOPED_TRACE(std::to_string(r.version.major) + "." + std::to_string(r.version.minor));
        Header h = testing::sample_header(r.version >= Version{1, 4} ? 6 : 1);
        h.version = r.version;
        h.file_source_id = 4242;
        h.global_encoding = 0x11;
        h.guid[3] = 9;
        h.file_creation_day_of_year = 300;
        h.file_creation_year = 2026;
        // Three padding bytes stretch the block, so the stored header size is the block size plus
        // 3.
        h.padding = {1, 2, 3};
        h.number_of_points = 77;
        h.number_of_points_by_return[0] = 70;
        h.number_of_points_by_return[4] = 7;
        h.bounds = {{-1, -2, -3}, {4, 5, 6}};
        h.start_of_waveform_data_packet_record = 99;
        h.vlrs.push_back(Vlr{"a", 1, "d", {1, 2}});
        auto raw = h.into_raw();
        ASSERT_TRUE(raw) << raw.error();
        const auto bytes = raw->to_bytes();
        ASSERT_EQ(bytes.size(), r.size + 3);
        EXPECT_EQ(raw->header_size, r.size + 3);
        // Points begin after the block, one 54-byte VLR header and its 2 data bytes: for 1.4, 375
        // + 3 + 56 = 434.
        EXPECT_EQ(raw->offset_to_point_data, r.size + 3 + 54 + 2);
        // Byte 94 holds the header size as stored.
        EXPECT_EQ(bytes::load<uint16_t>(bytes.data() + 94), r.size + 3);

        auto back = read_raw(bytes, dir);
        ASSERT_TRUE(back) << back.error();
        // Bytes read back and written again must come out the same.
        EXPECT_EQ(back->to_bytes(), bytes);
        EXPECT_EQ(back->padding, (std::vector<uint8_t>{1, 2, 3}));
        auto builder = Builder::from_raw(*back);
        ASSERT_TRUE(builder) << builder.error();
        // The file read holds only the header block and not the VLR itself, so the VLRs are set on
        // the builder before into_header.
        builder->vlrs = h.vlrs;
        auto model = std::move(*builder).into_header();
        ASSERT_TRUE(model) << model.error();
        EXPECT_EQ(model->file_source_id, 4242);
        EXPECT_EQ(model->global_encoding, 0x11);
        EXPECT_EQ(model->guid, h.guid);
        EXPECT_EQ(model->system_identifier, "tevo tests");
        EXPECT_EQ(model->generating_software, "las tests");
        EXPECT_EQ(model->file_creation_year, 2026);
        EXPECT_EQ(model->number_of_points, 77u);
        EXPECT_EQ(model->number_of_points_by_return, h.number_of_points_by_return);
        EXPECT_EQ(model->bounds, h.bounds);
        EXPECT_EQ(model->transforms, h.transforms);
        EXPECT_EQ(model->point_format, h.point_format);
        EXPECT_EQ(model->padding, h.padding);
        // The waveform start has a field only from 1.3 on, so older versions read back 0.
        EXPECT_EQ(model->start_of_waveform_data_packet_record, (r.version >= Version{1, 3} ? 99u : 0u));
    }
}

// A stored header size of 100, below every standard block, leaves no padding, and the byte
// appended after the block is not taken into the header.
TEST(RawHeader, HeaderSizeBelowTheStandardBlockMeansNoPadding) {
    Header h = testing::sample_header(0);
    auto raw = h.into_raw().value();
    auto bytes = raw.to_bytes();
    bytes::store<uint16_t>(bytes.data() + 94, 100);
    bytes.push_back(0xAB);  // what follows is not read as part of the header
    auto back = read_raw(bytes, temp_dir("small_header_size"));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->header_size, 100);
    EXPECT_TRUE(back->padding.empty());
}

// The four signature bytes are compared before any other field, and a file too short to hold them
// gives the short-read text.
TEST(RawHeader, SignatureIsCheckedBeforeAnythingElse) {
    const std::string dir = temp_dir("signature");
    std::vector<uint8_t> zip = {80, 75, 3, 4, 20, 0, 0, 0};
    auto r = read_raw(zip, dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the file signature is not 'LASF': [80, 75, 3, 4]");

    auto short_file = read_raw({'L', 'A', 'S'}, dir);
    ASSERT_FALSE(short_file);
    EXPECT_EQ(short_file.error(), "failed to fill whole buffer");
}

TEST(Header, IntoRawFillsLegacyAnd64BitCountsAsTheVersionAllows) {
    Header h = testing::sample_header(6);
    // 2^32 does not fit 32 bits, so the legacy total is written as 0 while the 64-bit total keeps
    // it; each by-return count is treated the same way on its own.
    h.number_of_points = uint64_t{1} << 32;
    h.number_of_points_by_return[0] = 5;
    h.number_of_points_by_return[1] = (uint64_t{1} << 32) + 5;
    h.number_of_points_by_return[14] = 3;
    auto raw = h.into_raw();
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->number_of_point_records, 0u);  // does not fit 32 bits
    EXPECT_EQ(raw->number_of_points_by_return[0], 5u);
    EXPECT_EQ(raw->number_of_points_by_return[1], 0u);
    EXPECT_EQ(raw->number_of_point_records_64, uint64_t{1} << 32);
    EXPECT_EQ(raw->number_of_points_by_return_64, h.number_of_points_by_return);

    // Before 1.4 there are no 64-bit fields, so counts of 2^32 or more, or any EVLR, make into_raw
    // fail.
    Header legacy = testing::sample_header(1);
    legacy.number_of_points = uint64_t{1} << 32;
    EXPECT_FALSE(legacy.into_raw());
    legacy.number_of_points = 10;
    legacy.number_of_points_by_return[6] = 1;  // return 7 has no field before 1.4
    EXPECT_TRUE(legacy.into_raw());
    legacy.number_of_points_by_return[1] = uint64_t{1} << 32;
    EXPECT_FALSE(legacy.into_raw());
    legacy.number_of_points_by_return[1] = 0;
    legacy.evlrs.push_back(Vlr{"e", 1, "", {}});
    EXPECT_FALSE(legacy.into_raw());
}

TEST(Header, IntoRawPlacesTheFirstEvlrBehindThePoints) {
    // Format 7 with 2 extra bytes, so records are 36 + 2 = 38 bytes.
    Header h = testing::sample_header(7, 2);
    h.vlrs.push_back(Vlr{"v", 1, "", std::vector<uint8_t>(10)});
    h.vlr_padding = {0, 0};
    h.point_padding = {0, 0, 0};
    h.evlrs.push_back(Vlr{"e", 2, "", {1}});
    h.number_of_points = 4;
    auto raw = h.into_raw().value();
    // The 375-byte block, a VLR of 54 + 10 bytes and 2 bytes of VLR padding give 441.
    EXPECT_EQ(raw.offset_to_point_data, 375u + 64 + 2);
    EXPECT_EQ(raw.point_data_record_length, 38);
    // 441 + 4 * 38 = 593, and the 3 bytes of point padding put the EVLR at 596.
    EXPECT_EQ(raw.start_of_first_evlr, 375u + 64 + 2 + 4 * 38 + 3);
    EXPECT_EQ(raw.number_of_evlrs, 1u);

    h.point_format.is_compressed = true;
    // The compressed flag sets the top bit: 0x80 | 7 = 0x87.
    EXPECT_EQ(h.into_raw()->point_data_record_format, 0x87);
}

TEST(Builder, RecordLengthGivesTheExtraBytesAndMayNotBeShort) {
    RawHeader raw;
    raw.point_data_record_format = 3;
    // Format 3 records are 34 bytes, so a 61-byte record carries 27 extra bytes; 33 is shorter
    // than the format and is refused.
    raw.point_data_record_length = 34 + 27;
    auto b = Builder::from_raw(raw);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->point_format.extra_bytes, 27);

    raw.point_data_record_length = 33;
    EXPECT_FALSE(Builder::from_raw(raw));
    raw.point_data_record_format = 14;
    auto bad = Builder::from_raw(raw);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid point format: point format 14");
}

TEST(Builder, CountsComeFromThe64BitFieldsUnlessOnlyLegacyOnesAreSet) {
    RawHeader raw;
    raw.version = {1, 4};
    raw.point_data_record_format = 6;
    raw.point_data_record_length = 30;
    raw.has_large_file = raw.has_evlr = true;
    raw.number_of_point_records = 12;
    raw.number_of_points_by_return[0] = 12;
    auto only_legacy = Builder::from_raw(raw).value();
    auto h = std::move(only_legacy).into_header().value();
    EXPECT_EQ(h.number_of_points, 12u);
    EXPECT_EQ(h.number_of_points_by_return[0], 12u);

    // Once the 64-bit fields are set, they replace the legacy ones entirely: return 1 counts 0
    // although the legacy field still holds 12.
    raw.number_of_point_records_64 = 5000000000;
    raw.number_of_points_by_return_64[9] = 5000000000;
    auto both = std::move(Builder::from_raw(raw).value()).into_header().value();
    EXPECT_EQ(both.number_of_points, 5000000000u);
    EXPECT_EQ(both.number_of_points_by_return[9], 5000000000u);
    EXPECT_EQ(both.number_of_points_by_return[0], 0u);
}

TEST(Header, AddPointCountsReturnsOneToFifteenAndGrowsTheBox) {
    Header h = testing::sample_header(6);
    h.bounds = {{0, 0, 0}, {1, 1, 1}};
    Point p;
    p.x = -5;
    p.y = 0.5;
    p.z = 9;
    // Return 0 goes into no bucket and return 15 into the last one (index 14), but both count as
    // points.
    p.return_number = 0;
    h.add_point(p);
    p.return_number = 15;
    // The NaN x leaves the x range at -5..1, taken from the first point, and z grows to 9.
    p.x = std::nan("");
    h.add_point(p);
    EXPECT_EQ(h.number_of_points, 2u);
    EXPECT_EQ(h.number_of_points_by_return[14], 1u);
    uint64_t sum = 0;
    for (auto n : h.number_of_points_by_return) sum += n;
    EXPECT_EQ(sum, 1u);
    EXPECT_EQ(h.bounds, (Bounds{{-5, 0, 0}, {1, 1, 9}}));
}

TEST(Header, PointMatchesFormatComparesOptionalAttributesAndExtraBytes) {
    // Format 8 with 2 extra bytes: the point must carry NIR, no waveform and exactly 2 extra
    // bytes.
    Header h = testing::sample_header(8, 2);
    Point p = testing::sample_point(h, 1);
    EXPECT_TRUE(h.point_matches_format(p));
    Point no_nir = p;
    no_nir.nir.reset();
    EXPECT_FALSE(h.point_matches_format(no_nir));
    Point wave = p;
    wave.waveform = Waveform{};
    EXPECT_FALSE(h.point_matches_format(wave));
    Point short_extra = p;
    short_extra.extra_bytes.pop_back();
    EXPECT_FALSE(h.point_matches_format(short_extra));
    // Extended-ness is not part of the check: a format-3 point fits format 7.
    Header h7 = testing::sample_header(7);
    EXPECT_TRUE(h7.point_matches_format(testing::sample_point(testing::sample_header(3), 2)));
}

TEST(Vlr, StoredHeadersAre54And60BytesWithNulFilledTexts) {
    // The plain header has reserved at 0, a 16-byte user id at 2, the record id at 18, a 16-bit
    // length at 20, a 32-byte description at 22 and data at 54. The extended header widens the
    // length to 64 bits, which moves the description to 28 and the data to 60.
    Vlr v{"LASF_Projection", 2112, "wkt", {'a', 'b', 'c'}};
    auto plain = v.to_bytes(false).value();
    ASSERT_EQ(plain.size(), 54u + 3);
    EXPECT_EQ(bytes::load<uint16_t>(plain.data()), 0);
    EXPECT_EQ(bytes::fixed_text(plain.data() + 2, 16), "LASF_Projection");
    EXPECT_EQ(bytes::load<uint16_t>(plain.data() + 18), 2112);
    EXPECT_EQ(bytes::load<uint16_t>(plain.data() + 20), 3);
    EXPECT_EQ(bytes::fixed_text(plain.data() + 22, 32), "wkt");
    EXPECT_EQ(plain[54], 'a');
    auto extended = v.to_bytes(true).value();
    ASSERT_EQ(extended.size(), 60u + 3);
    EXPECT_EQ(bytes::load<uint64_t>(extended.data() + 20), 3u);
    EXPECT_EQ(bytes::fixed_text(extended.data() + 28, 32), "wkt");
}

TEST(Vlr, DataAndTextsThatDoNotFitAreRefused) {
    // 65536 overflows the 16-bit length of a plain VLR but fits the 64-bit one; 65535 is the plain
    // limit.
    Vlr big{"u", 1, "", std::vector<uint8_t>(65536)};
    auto b = big.to_bytes(false);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "the vlr is too long: 65536");
    EXPECT_TRUE(big.to_bytes(true));
    big.data.resize(65535);
    EXPECT_TRUE(big.to_bytes(false));

    // User ids hold at most 16 bytes and descriptions at most 32, in either form.
    EXPECT_FALSE((Vlr{std::string(17, 'u'), 1, "", {}}.to_bytes(false)));
    EXPECT_TRUE((Vlr{std::string(16, 'u'), 1, std::string(32, 'd'), {}}.to_bytes(false)));
    EXPECT_FALSE((Vlr{"u", 1, std::string(33, 'd'), {}}.to_bytes(true)));
}

TEST(RawVlr, TextsEndAtTheFirstNulAndInvalidUtf8IsReplaced) {
    RawVlr raw;
    // The user id stops at its first NUL, so the trailing x is dropped.
    const uint8_t user[] = {'c', 'o', 'p', 'c', 0, 'x'};
    std::copy(std::begin(user), std::end(user), raw.user_id);
    // 0xFF is not valid UTF-8 and becomes U+FFFD (EF BF BD), while the valid pair C3 A9 is kept as
    // is.
    const uint8_t desc[] = {'a', 0xFF, 'b', 0xC3, 0xA9};
    std::copy(std::begin(desc), std::end(desc), raw.description);
    raw.record_id = 1;
    raw.data = {9};
    Vlr v = raw.to_vlr();
    EXPECT_EQ(v.user_id, "copc");
    EXPECT_EQ(v.description,
              "a\xEF\xBF\xBD"
              "b\xC3\xA9");
    EXPECT_EQ(v.record_id, 1);
    EXPECT_EQ(v.data, std::vector<uint8_t>{9});
}

// Matching is case-sensitive, so the VLR spelled LASzip is skipped and the EVLR is found; the
// record id must match too.
TEST(Header, FindVlrMatchesUserIdExactlyInVlrsThenEvlrs) {
    Header h = testing::sample_header(6);
    h.vlrs.push_back(Vlr{"LASzip encoded", 22204, "", {1}});
    h.evlrs.push_back(Vlr{"laszip encoded", 22204, "", {2}});
    const Vlr* v = h.find_vlr("laszip encoded", 22204);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data, std::vector<uint8_t>{2});
    EXPECT_EQ(h.find_vlr("laszip encoded", 1), nullptr);
}

}  // namespace
}  // namespace tevo::las
