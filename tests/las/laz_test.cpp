// LAZ through the LAS reader and writer: the writer compresses when the path
// ends ".laz", the reader decompresses what the header marks as compressed.
#include <gtest/gtest.h>

#include "sample_points.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/las/reader.hpp"
#include "tevo/las/writer.hpp"

namespace tevo::las {
namespace {

using testing::sample_header;
using testing::sample_point;

// Opens with default options, copies the header out only when asked, and reads until End; a status
// other than Point fails the expectation with the reader's error text, and the loop still carries
// on to End.
std::vector<Point> read_all(const std::string& path, Header* header = nullptr) {
    auto r = Reader::open(path);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    if (header) *header = r->header();
    std::vector<Point> out;
    Point p;
    // The status is assigned inside the condition, so the body sees it and one call per record
    // drives the loop.
    for (ReadStatus st; (st = r->read_into(p)) != ReadStatus::End;) {
        EXPECT_EQ(st, ReadStatus::Point) << r->error();
        out.push_back(p);
    }
    return out;
}

// Writes 1000 sample points of `h` to `path` in chunks of 300 and returns them.
std::vector<Point> write_sample_points(const std::string& path, const Header& h) {
    std::vector<Point> points;
    auto w = Writer::create(path, h, WriterOptions{300});  // several chunks
    EXPECT_TRUE(w) << w.error();
    if (!w) return points;
    for (uint32_t i = 0; i < 1000; ++i) {
        points.push_back(sample_point(h, i));
        auto written = w->write_point(points.back());
        // The error is read only when the write failed, because a successful result has no error
        // text to print.
        EXPECT_TRUE(written) << (written ? "" : written.error());
    }
    auto closed = w->close();
    EXPECT_TRUE(closed) << (closed ? "" : closed.error());
    return points;
}

// Covers all eleven point formats, each with two extra bytes, one VLR, and for formats 6 and up an
// EVLR placed after the chunk table.
TEST(Laz, EveryFormatWithExtraBytesRoundTripsThroughLaz) {
    const std::string dir = testing::temp_dir("laz_round_trip");
    for (uint8_t format = 0; format <= 10; ++format) {
        SCOPED_TRACE(int(format));
        Header h = sample_header(format, 2);
        h.vlrs.push_back(Vlr{"tevo", 7, "", {1, 2, 3}});
        // Only formats 6 and up get an EVLR, because sample_header gives them version 1.4 and the
        // legacy formats 1.2 or 1.3.
        if (format >= 6) h.evlrs.push_back(Vlr{"tevo", 8, "behind the chunk table", {4, 5, 6}});
        // The upper-case ".LAZ" extension still has to turn compression on, which the mark in byte
        // 104 confirms.
        const std::string path = dir + "/f" + std::to_string(format) + ".LAZ";
        const std::vector<Point> points = write_sample_points(path, h);
        ASSERT_EQ(points.size(), 1000u);
        const auto bytes = testing::read_file(path);
        // Byte 104 holds the point format, so format 7 compressed reads 0x87.
        EXPECT_EQ(bytes[104], 0x80 | format);  // compressed mark in bit 7
        Header back;
        EXPECT_EQ(read_all(path, &back), points);
        EXPECT_TRUE(back.point_format.is_compressed);
        EXPECT_EQ(back.number_of_points, 1000u);
        EXPECT_EQ(back.evlrs, h.evlrs);
        // Our record, then the LASzip record the writer added.
        ASSERT_EQ(back.vlrs.size(), 2u);
        EXPECT_EQ(back.vlrs[0], h.vlrs[0]);
        EXPECT_EQ(back.vlrs[1].user_id, "laszip encoded");
        EXPECT_EQ(back.vlrs[1].record_id, 22204);
    }
}

// WriterOptions{0} leaves chunk ends to end_chunk: after points 10, 11 and 300 the chunks hold 11,
// 1, 289 and then 199 points, the last closed by close. Together they give 500 points.
TEST(Laz, VariableChunksEndWhereTheCallerSaysAndLazInputLosesItsRecordInLasOutput) {
    const std::string dir = testing::temp_dir("laz_variable");
    Header h = sample_header(7);
    const std::string laz = dir + "/v.laz", las = dir + "/v.las";
    std::vector<Point> points;
    {
        auto w = Writer::create(laz, h, WriterOptions{0}).value();
        for (uint32_t i = 0; i < 500; ++i) {
            points.push_back(sample_point(h, i));
            TEVO_ASSERT_OK(w.write_point(points.back()));
            if (i == 10 || i == 11 || i == 300) TEVO_ASSERT_OK(w.end_chunk());
        }
        TEVO_ASSERT_OK(w.close());
    }
    Header back;
    EXPECT_EQ(read_all(laz, &back), points);
    // Copy to plain LAS: the LASzip record describes the LAZ data, so it goes.
    {
        // back still carries the LASzip record and the compressed mark, but the ".las" path makes
        // the writer store plain records and drop that record.
        auto w = Writer::create(las, back).value();
        for (const Point& p : points) TEVO_ASSERT_OK(w.write_point(p));
        TEVO_ASSERT_OK(w.close());
    }
    Header plain;
    EXPECT_EQ(read_all(las, &plain), points);
    EXPECT_FALSE(plain.point_format.is_compressed);
    EXPECT_EQ(plain.find_vlr("laszip encoded", 22204), nullptr);
    // Format 7 without bit 7 set, so the data is not marked as compressed.
    EXPECT_EQ(testing::read_file(las)[104], 7);
}

TEST(Laz, ACoordinateOnlyReadGivesEveryPointItsCoordinates) {
    // Layered formats decode only X, Y and Z; formats 0-5 and plain LAS are
    // read whole.
    const std::string dir = testing::temp_dir("laz_coordinates_only");
    struct Case {
        uint8_t format;
        const char* extension;
        bool whole;
    };
    for (const Case c : {Case{6, ".laz", false}, Case{7, ".laz", false}, Case{8, ".laz", false},
                         Case{10, ".laz", false}, Case{1, ".laz", true}, Case{7, ".las", true}}) {
        SCOPED_TRACE(::testing::Message() << "format " << int(c.format) << c.extension);
        const Header h = sample_header(c.format, 2);
        const std::string path = dir + "/f" + std::to_string(c.format) + c.extension;
        const std::vector<Point> points = write_sample_points(path, h);
        ASSERT_EQ(points.size(), 1000u);
        // One and three decode threads must give the same points in file order.
        for (const unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(::testing::Message() << "threads " << threads);
            auto r = Reader::open(path, ReadOptions{.threads = threads, .coordinates_only = true});
            ASSERT_TRUE(r) << r.error();
            Point p;
            size_t i = 0;
            for (ReadStatus st; (st = r->read_into(p)) != ReadStatus::End; ++i) {
                ASSERT_EQ(st, ReadStatus::Point) << r->error();
                ASSERT_LT(i, points.size());
                EXPECT_EQ(p.x, points[i].x);
                EXPECT_EQ(p.y, points[i].y);
                EXPECT_EQ(p.z, points[i].z);
                // Only whole reads are compared in full; layered LAZ reads promise X, Y and Z
                // alone.
                if (c.whole) {
                    EXPECT_EQ(p, points[i]);
                }
            }
            EXPECT_EQ(i, points.size());
        }
    }
}

TEST(Laz, DamagedLazInputEndsInErrorsNotInAHang) {
    const std::string dir = testing::temp_dir("laz_damaged");
    Header h = sample_header(6);
    const std::string path = dir + "/d.laz";
    {
        // 1000 points in chunks of 100 give ten chunks, so corrupting a few hundred bytes can
        // reach only part of the file.
        auto w = Writer::create(path, h, WriterOptions{100}).value();
        for (uint32_t i = 0; i < 1000; ++i) TEVO_ASSERT_OK(w.write_point(sample_point(h, i)));
        TEVO_ASSERT_OK(w.close());
    }
    const auto good = testing::read_file(path);
    // Byte 96 holds the offset to the point data, where the chunk data begins after an 8-byte
    // chunk table offset.
    const uint32_t offset = bytes::load<uint32_t>(good.data() + 96);

    // A header that announces 2^64 - 1 points: the chunk table runs out.
    auto lying = good;
    // Byte 247 is the 64-bit point count of a 1.4 header.
    bytes::store<uint64_t>(lying.data() + 247, ~uint64_t{0});
    testing::write_file(path, lying);
    auto r = Reader::open(path);
    ASSERT_TRUE(r) << r.error();
    Point p;
    uint64_t points = 0, errors = 0;
    // The cap of 10 errors ends the loop even if the reader kept reporting failures instead of
    // reaching End.
    for (ReadStatus st; (st = r->read_into(p)) != ReadStatus::End && errors < 10;)
        st == ReadStatus::Point ? ++points : ++errors;
    EXPECT_EQ(points, 1000u);
    EXPECT_EQ(errors, 1u);

    // Chunk bytes overwritten: the damaged chunk's records fail, the others read.
    auto corrupt = good;
    // Skips the 8-byte table offset and the first 200 chunk bytes, then overwrites up to 1000
    // bytes. At least 800 points must still read, and every record must end as a point or an
    // error.
    for (size_t i = offset + 8 + 200; i < offset + 8 + 1200 && i < corrupt.size(); ++i) corrupt[i] = 0xA5;
    testing::write_file(path, corrupt);
    auto c = Reader::open(path);
    ASSERT_TRUE(c) << c.error();
    points = errors = 0;
    for (ReadStatus st; (st = c->read_into(p)) != ReadStatus::End;) st == ReadStatus::Point ? ++points : ++errors;
    EXPECT_EQ(points + errors, 1000u);
    EXPECT_GT(errors, 0u);
    EXPECT_GE(points, 800u);

    // A compressed mark without a LASzip record.
    auto unmarked = good;
    // Keeps only the 375-byte header, so no VLRs and no point data remain, while byte 104 still
    // carries the compressed mark.
    std::vector<uint8_t> no_record(unmarked.begin(), unmarked.begin() + 375);
    // Zeroes the VLR count at byte 100, points the data offset at the header's end and zeroes the
    // point count. This way the missing LASzip record is the only fault left.
    bytes::store<uint32_t>(no_record.data() + 100, 0);
    bytes::store<uint32_t>(no_record.data() + 96, 375);
    bytes::store<uint64_t>(no_record.data() + 247, 0);
    testing::write_file(path, no_record);
    auto m = Reader::open(path);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "the point data is compressed but the LASzip record is missing");
}

}  // namespace
}  // namespace tevo::las
