/*
 * Drives the LAS reader over damaged copies of two small files it writes itself and checks each
 * failure text. base_file builds a 1.4 format-6 file and a 1.2 format-1 file, each with one VLR
 * and ten points. Each case copies one of them, changes its bytes through a put or cut closure,
 * writes the result and opens it. A case either fails at Reader::open with its open_error, or
 * opens and reads a set number of points before read_into returns End, or returns Error and then
 * End. A gap test and a missing-file test check two more open errors.
 */
#include <gtest/gtest.h>

#include <functional>

#include "sample_points.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/las/reader.hpp"
#include "tevo/las/writer.hpp"

namespace tevo::las {
namespace {

// Layout of the 1.4 base file: header 375, one VLR of 4 bytes (ends at 433),
// 10 format-6 records of 30 bytes (end at 733), one EVLR of 5 bytes.
constexpr size_t kPoints = 433;
constexpr size_t kEvlr = 733;
// The 1.2 base file: header 227, the same VLR (ends at 285), 10 format-1
// records of 28 bytes.
constexpr size_t kLegacyPoints = 285;

std::vector<uint8_t> base_file(const std::string& dir, uint8_t format, Version version) {
    Header h = testing::sample_header(format);
    h.version = version;
    h.vlrs.push_back(Vlr{"tevo", 1, "", {1, 2, 3, 4}});
    if (version >= Version{1, 4}) h.evlrs.push_back(Vlr{"tevo", 2, "", {5, 6, 7, 8, 9}});
    const std::string path = dir + "/base.las";
    auto w = Writer::create(path, h).value();
    for (uint32_t i = 0; i < 10; ++i) TEVO_EXPECT_OK(w.write_point(testing::sample_point(h, i)));
    TEVO_EXPECT_OK(w.close());
    return testing::read_file(path);
}

// One damaged file and its expected outcome; open_error decides whether the point-reading half of
// the loop runs at all.
struct Case {
    const char* name;
    bool legacy;  // start from the 1.2 format-1 file instead of the 1.4 one
    std::function<void(std::vector<uint8_t>&)> mutate;
    const char* open_error;  // nullptr: opens
    size_t points = 0;       // points read before the first failed record
    // Whether reading ends in Error (then End) instead of going straight to End after points
    // records.
    bool record_error = false;
};

// Builds a change that overwrites the value at byte offset at; the cases use header offsets 94
// header size, 96 offset to points, 100 VLR count, 104 format, 105 record length, 107 legacy point
// count, 235 EVLR start, 243 EVLR count and 247 64-bit point count.
template <class T>
std::function<void(std::vector<uint8_t>&)> put(size_t at, T v) {
    return [=](std::vector<uint8_t>& b) { bytes::store<T>(b.data() + at, v); };
}
// Truncates the copy to n bytes; every case passes an n below the file size.
std::function<void(std::vector<uint8_t>&)> cut(size_t n) {
    return [=](std::vector<uint8_t>& b) { b.resize(n); };
}

TEST(BadInput, LyingLengthsAndCountsEndInErrorTexts) {
    // Every short read shows this one text, whether the file ends in the header, a VLR, an EVLR or
    // the records.
    const char* eof = "failed to fill whole buffer";
    // kEvlr + 20 is the EVLR's 64-bit data length, after 2 reserved bytes, a 16-byte user id and a
    // 2-byte record id. The legacy cut keeps 285 + 5 * 28 = 425 bytes plus 7 bytes of the sixth
    // record, so five points read.
    const Case cases[] = {
        {"empty file", false, cut(0), eof},
        {"three bytes", false, cut(3), eof},
        {"zip signature", false,
         [](auto& b) {
             b[0] = 80;
             b[1] = 75;
             b[2] = 3;
             b[3] = 4;
         },
         "the file signature is not 'LASF': [80, 75, 3, 4]"},
        {"cut inside the header", false, cut(200), eof},
        {"cut inside the 1.4 part", false, cut(300), eof},
        {"header size beyond the end", false, put<uint16_t>(94, 65535), eof},
        {"cut inside a vlr", false, cut(420), eof},
        {"vlr count runs into the points", false, put<uint32_t>(100, 0xFFFFFFFF),
         "offset to the point data is too small: 433"},
        {"offset to points inside the vlrs", false, put<uint32_t>(96, 400),
         "offset to the point data is too small: 400"},
        {"invalid format number", false, put<uint8_t>(104, 11), "invalid point format: point format 11"},
        {"record length below the format's", false, put<uint16_t>(105, 10), nullptr},
        {"evlr length of 2^64-1", false, put<uint64_t>(kEvlr + 20, ~uint64_t{0}), eof},
        {"evlr count of 2^32-1", false, put<uint32_t>(243, 0xFFFFFFFF), eof},
        {"evlr start beyond the end", false, put<uint64_t>(235, uint64_t{1} << 62), eof},
        {"more points announced than held", false, put<uint64_t>(247, ~uint64_t{0}), nullptr, 10, true},
        {"offset to points beyond the end", false, put<uint32_t>(96, 0xFFFFFFF0), nullptr, 0, true},
        {"legacy file cut inside the points", true, cut(kLegacyPoints + 5 * 28 + 7), nullptr, 5, true},
        {"legacy count beyond the points", true, put<uint32_t>(107, 0xFFFFFFFF), nullptr, 10, true},
        {"legacy vlr count beyond the end", true, put<uint32_t>(100, 0xFFFFFFFF),
         "offset to the point data is too small: 285"},
    };
    const std::string dir = testing::temp_dir("bad_input");
    const auto modern = base_file(dir, 6, {1, 4});
    const auto legacy = base_file(dir, 1, {1, 2});
    // 798 bytes: the 733 bytes up to the EVLR, plus its 60-byte header and 5 data bytes; any other
    // size would shift the offsets above.
    ASSERT_EQ(modern.size(), kEvlr + 60 + 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies the base file so that each case changes fresh bytes.
        auto bytes = c.legacy ? legacy : modern;
        c.mutate(bytes);
        const std::string path = dir + "/case.las";
        testing::write_file(path, bytes);
        auto r = Reader::open(path);
        // This case has no open_error in the table. Its text is checked here instead, before the
        // generic branch would take nullptr as a successful open.
        if (std::string(c.name) == "record length below the format's") {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "the point data record length 10 is too small for point format 6: 30");
            continue;
        }
        if (c.open_error) {
            ASSERT_FALSE(r) << "opened";
            EXPECT_EQ(r.error(), c.open_error);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        Point p;
        size_t read = 0;
        ReadStatus st;
        while ((st = r->read_into(p)) == ReadStatus::Point) ++read;
        EXPECT_EQ(read, c.points);
        if (c.record_error) {
            // A record failure reports the same end-of-file text as a failed open.
            ASSERT_EQ(st, ReadStatus::Error);
            EXPECT_EQ(r->error(), eof);
            // Nothing more can be read: the next read is the end, not another error.
            EXPECT_EQ(r->read_into(p), ReadStatus::End);
        } else {
            EXPECT_EQ(st, ReadStatus::End);
        }
    }
}

// The offset is set to 0xFFFFFFF0 and the EVLR start to zero, so the space between the VLRs and
// the points spans the whole 70 MiB file. The expected gap is the file length minus 433, so the
// reported gap stops at the end of the file and not at the stored offset.
TEST(BadInput, AVlrGapOfManyMegabytesIsRefusedBeforeItIsLoaded) {
    const std::string dir = testing::temp_dir("bad_gap");
    auto bytes = base_file(dir, 6, {1, 4});
    bytes::store<uint32_t>(bytes.data() + 96, 0xFFFFFFF0);
    bytes::store<uint64_t>(bytes.data() + 235, 0);  // no extended records
    const std::string path = dir + "/gap.las";
    testing::write_file(path, bytes);
    std::filesystem::resize_file(path, uint64_t{70} << 20);  // sparse: costs no disk
    auto r = Reader::open(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the gap between the vlrs and the point data is too large: " +
                             std::to_string((uint64_t{70} << 20) - kPoints));
}

// The operating system's text for a missing path is passed through with its error number.
TEST(BadInput, AMissingFileReportsTheOperatingSystemReason) {
    auto r = Reader::open("/nonexistent/dir/file.las");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tevo::las
