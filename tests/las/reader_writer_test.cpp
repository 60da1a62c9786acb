/*
 * Checks the LAS writer and reader against each other: points written with Writer are read back
 * with Reader and compared field by field. The counts, per-return counts and box the writer stores
 * are checked against an Expect tally built from the same points. Other tests inspect header bytes
 * at fixed offsets, copy raw records, and force failures (unstorable points, oversized records, a
 * file size limit) to see what the writer refuses and what it leaves on disk. The threaded LAZ
 * test damages one chunk and requires every thread count to reproduce the single-threaded outcomes
 * in order. The last test covers legacy_to_extended.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "sample_points.hpp"
#include "support/full_disk.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/las/reader.hpp"
#include "tevo/las/writer.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::las {
namespace {

using testing::sample_header;
using testing::sample_point;
using testing::temp_dir;

// Tallies what the writer should put in the header: the point count, counts per return number and
// the bounding box of the coordinates.
struct Expect {
    uint64_t count = 0;
    std::array<uint64_t, 15> by_return = {};
    // The box starts inverted, with min at the largest double and max at its negative, so the
    // first grow sets both corners to that point.
    Bounds bounds{
        {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), std::numeric_limits<double>::max()},
        {-std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
         -std::numeric_limits<double>::max()}};
    void add(const Point& p) {
        ++count;
        // Return number 0 has no count slot; return n goes to index n - 1. For example, return 15
        // goes to index 14.
        if (p.return_number > 0) ++by_return[p.return_number - 1];
        bounds.grow(p.x, p.y, p.z);
    }
};

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Any status other than End appends p, and only Point passes the expectation.
std::vector<Point> read_all(Reader& r) {
    std::vector<Point> out;
    Point p;
    for (;;) {
        auto st = r.read_into(p);
        if (st == ReadStatus::End) break;
        EXPECT_EQ(st, ReadStatus::Point) << r.error();
        out.push_back(p);
    }
    return out;
}

TEST(ReaderWriter, EveryFormatWithExtraBytesRoundTripsEveryField) {
    const std::string dir = temp_dir("round_trip");
    for (uint8_t format = 0; format <= 10; ++format) {
        SCOPED_TRACE(int(format));
        Header h = sample_header(format, 3);
        h.vlrs.push_back(Vlr{"tevo", 7, "a record", {1, 2, 3, 4}});
        // Padding after the header, after the VLRs and, for 1.4 files, before the points must all
        // survive the round trip byte for byte.
        h.padding = {0xAA, 0xBB};
        h.vlr_padding = {0, 0xCC};
        if (format >= 6) {
            // A 70000-byte payload, which the header test below shows is refused for a VLR, goes
            // into an EVLR here.
            h.evlrs.push_back(Vlr{"tevo", 8, "an extended record", std::vector<uint8_t>(70000, 5)});
            h.point_padding = {0xDD};
        }
        // Counts and box of the given header are not trusted.
        h.number_of_points = 123456;
        h.bounds = {{1, 1, 1}, {2, 2, 2}};
        const std::string path = dir + "/f" + std::to_string(format) + ".las";
        std::vector<Point> points;
        Expect expect;
        {
            auto w = Writer::create(path, h);
            ASSERT_TRUE(w) << w.error();
            for (uint32_t i = 0; i < 700; ++i) {
                points.push_back(sample_point(h, i));
                TEVO_ASSERT_OK(w->write_point(points.back()));
                expect.add(points.back());
            }
            TEVO_ASSERT_OK(w->close());
        }
        auto r = Reader::open(path);
        ASSERT_TRUE(r) << r.error();
        const Header& back = r->header();
        EXPECT_EQ(back.number_of_points, expect.count);
        // Before LAS 1.4 only returns 1 to 5 have a count field.
        if (h.version < Version{1, 4}) std::fill(expect.by_return.begin() + 5, expect.by_return.end(), 0);
        EXPECT_EQ(back.number_of_points_by_return, expect.by_return);
        EXPECT_EQ(back.bounds, expect.bounds);
        EXPECT_EQ(back.point_format, h.point_format);
        EXPECT_EQ(back.version, h.version);
        EXPECT_EQ(back.transforms, h.transforms);
        EXPECT_EQ(back.vlrs, h.vlrs);
        EXPECT_EQ(back.evlrs, h.evlrs);
        EXPECT_EQ(back.padding, h.padding);
        EXPECT_EQ(back.vlr_padding, h.vlr_padding);
        EXPECT_EQ(back.point_padding, h.point_padding);
        EXPECT_EQ(back.system_identifier, h.system_identifier);
        const auto got = read_all(*r);
        ASSERT_EQ(got.size(), points.size());
        // ASSERT stops at the first differing point, so one bad record does not flood the output.
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], points[i]) << "point " << i;
    }
}

TEST(ReaderWriter, LegacyCountsAreWrittenForOldVersionsAndBothFor14) {
    const std::string dir = temp_dir("legacy_counts");
    struct Row {
        uint8_t format;
        Version version;
    };
    // Version 1.2 with format 1, 1.4 with format 6, and a legacy format 3 forced to 1.4, which
    // must fill both the legacy and the 64-bit count fields.
    for (auto row : {Row{1, {1, 2}}, Row{6, {1, 4}}, Row{3, {1, 4}}}) {
        Header h = sample_header(row.format);
        h.version = row.version;
        const std::string path = dir + "/c.las";
        auto w = Writer::create(path, h).value();
        Expect expect;
        for (uint32_t i = 0; i < 40; ++i) {
            Point p = sample_point(h, i);
            TEVO_ASSERT_OK(w.write_point(p));
            expect.add(p);
        }
        TEVO_ASSERT_OK(w.close());
        const auto bytes = testing::read_file(path);
        // Byte 107 is the 32-bit legacy point count, and bytes 111 to 130 hold five 32-bit counts
        // for returns 1 to 5.
        EXPECT_EQ(bytes::load<uint32_t>(bytes.data() + 107), 40u);
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(bytes::load<uint32_t>(bytes.data() + 111 + 4 * i), expect.by_return[i]);
        if (row.version == Version{1, 4}) {
            // Byte 247 is the 64-bit count, and bytes 255 to 374 hold fifteen 64-bit counts per
            // return.
            EXPECT_EQ(bytes::load<uint64_t>(bytes.data() + 247), 40u);
            for (size_t i = 0; i < 15; ++i)
                EXPECT_EQ(bytes::load<uint64_t>(bytes.data() + 255 + 8 * i), expect.by_return[i]);
        }
    }
}

TEST(ReaderWriter, TheBoxHoldsTheStoredCoordinates) {
    const std::string path = temp_dir("stored_box") + "/b.las";
    Header h = sample_header(0);
    // With scale 0.001 and offset 0, a stored integer n reads back as n / 1000.
    h.transforms = {{0.001, 0}, {0.001, 0}, {0.001, 0}};
    auto w = Writer::create(path, h).value();
    Point p;
    p.x = 1.0004;  // stored as 1000
    p.y = -2.0006;
    p.z = 3;
    TEVO_ASSERT_OK(w.write_point(p));
    TEVO_ASSERT_OK(w.close());
    auto r = Reader::open(path).value();
    const Point back = r.read_point().value().value();
    // The box must match the coordinates as stored and decoded, not the doubles passed in: 1.0004
    // is kept as 1.0.
    EXPECT_EQ(r.header().bounds, (Bounds{{back.x, back.y, back.z}, {back.x, back.y, back.z}}));
    EXPECT_EQ(back.x, 1.0);
}

TEST(ReaderWriter, AFileWithoutPointsHasAZeroBox) {
    const std::string path = temp_dir("empty") + "/e.las";
    Header h = sample_header(7);
    // Given box and count that the writer must ignore, because no point is written.
    h.bounds = {{1, 2, 3}, {4, 5, 6}};
    h.number_of_points = 10;
    // close is called directly on the created writer, so nothing is written between setup and
    // close.
    ASSERT_TRUE(Writer::create(path, h)->close());
    auto r = Reader::open(path).value();
    EXPECT_EQ(r.header().number_of_points, 0u);
    EXPECT_EQ(r.header().bounds, Bounds{});
    Point p;
    EXPECT_EQ(r.read_into(p), ReadStatus::End);
}

TEST(ReaderWriter, RawRecordsPassThroughAndAreCountedAsPoints) {
    const std::string dir = temp_dir("raw");
    Header h = sample_header(3, 1);
    const std::string a = dir + "/a.las", b = dir + "/b.las";
    {
        auto w = Writer::create(a, h).value();
        for (uint32_t i = 0; i < 30; ++i) TEVO_ASSERT_OK(w.write_point(sample_point(h, i)));
        TEVO_ASSERT_OK(w.close());
    }
    auto in = Reader::open(a).value();
    {
        auto w = Writer::create(b, in.header()).value();
        // The buffer holds one whole record of the file's point format, since read_raw and
        // write_raw copy that many bytes.
        std::vector<uint8_t> rec(in.header().point_format.len());
        while (in.read_raw(rec.data()) == ReadStatus::Point) TEVO_ASSERT_OK(w.write_raw(rec.data()));
        TEVO_ASSERT_OK(w.close());
    }
    // Byte-identical files show that raw writes are counted and bounded just like write_point.
    EXPECT_EQ(testing::read_file(a), testing::read_file(b));

    // Rewinding starts over at the first record.
    ASSERT_TRUE(in.rewind());
    EXPECT_EQ(in.records_read(), 0u);
    auto first = in.read_point();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, sample_point(h, 0));
}

TEST(ReaderWriter, APointThatCannotBeStoredIsRefusedAndNotCounted) {
    const std::string path = temp_dir("refused") + "/r.las";
    Header h = sample_header(0);
    auto w = Writer::create(path, h).value();
    Point good = sample_point(h, 1);
    Point bad = good;
    // For y the transform is 0.001 * x + -20, so 1e12 gives (1e12 + 20) / 0.001 =
    // 1000000000020000, which cannot fit a 32-bit stored integer.
    bad.y = 1e12;
    TEVO_ASSERT_OK(w.write_point(good));
    auto s = w.write_point(bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "the transform `0.001 * x + -20` cannot be inversely applied to 1000000000020000");
    TEVO_ASSERT_OK(w.close());
    auto r = Reader::open(path).value();
    // The refused point leaves the count at the one good point.
    EXPECT_EQ(r.header().number_of_points, 1u);
    EXPECT_EQ(read_all(r).size(), 1u);
}

TEST(ReaderWriter, AHeaderTheWriterCannotStoreLeavesNoFile) {
    const std::string path = temp_dir("no_file") + "/n.las";
    Header h = sample_header(6);
    // 70000 bytes exceeds the 16-bit length field of a VLR, which holds at most 65535.
    h.vlrs.push_back(Vlr{"big", 1, "", std::vector<uint8_t>(70000)});
    auto w = Writer::create(path, h);
    ASSERT_FALSE(w);
    // The refusal comes from create, before any file exists on disk.
    EXPECT_EQ(w.error(), "the vlr is too long: 70000");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ReaderWriter, ANewFileTheWriterCouldNotSetUpIsRemoved) {
    const std::string dir = temp_dir("new_file_removed");
    for (const bool compressed : {false, true}) {
        const std::string path = dir + (compressed ? "/n.laz" : "/n.las");
        Header h = sample_header(6);
        // Records written straight through (larger than the write buffer), so
        // that the full disk shows while the writer is being set up.
        h.vlrs.push_back(Vlr{"big", 1, "", std::vector<uint8_t>(60000)});
        // The body runs under a 4096-byte file size limit and reports an exit code and a message.
        // It returns 1 if create succeeded, 0 with the error text if it failed.
        const auto run = tevo::testing::run_with_file_size_limit(4096, [&](std::string& message) {
            auto w = Writer::create(path, h, WriterOptions{.create_new = true});
            if (w) return 1;
            message = w.error();
            return 0;
        });
        EXPECT_EQ(run.exit_code, 0) << path;
        EXPECT_EQ(run.message, "File too large (os error 27)") << path;
        // create_new must delete the partly written file in both the plain and the compressed
        // case.
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
}

TEST(ReaderWriter, LazChunksDecodedAheadOnThreadsComeOutInFileOrderWithTheirErrors) {
    const std::string dir = temp_dir("threaded_laz");
    const std::string path = dir + "/points.laz";
    Header h = sample_header(7);
    // 1500 points in chunks of 200 give seven full chunks and one of 100: the 8 table entries
    // checked below.
    const uint32_t count = 1500;
    {
        auto w = Writer::create(path, h, WriterOptions{.chunk_size = 200});
        ASSERT_TRUE(w.has_value()) << w.error();
        for (uint32_t i = 0; i < count; ++i) ASSERT_TRUE(w->write_point(sample_point(h, i)).has_value());
        ASSERT_TRUE(w->close().has_value());
    }
    // Every record's outcome, the point or its error text, up to the end.
    using Outcomes = std::vector<std::pair<Point, std::string>>;
    const auto outcomes = [](Reader& r) {
        Outcomes out;
        Point p;
        for (;;) {
            const auto st = r.read_into(p);
            if (st == ReadStatus::End) break;
            out.emplace_back(st == ReadStatus::Point ? p : Point{}, st == ReadStatus::Point ? "" : r.error());
        }
        return out;
    };
    auto one = Reader::open(path);
    ASSERT_TRUE(one.has_value()) << one.error();
    const auto expected = outcomes(*one);
    ASSERT_EQ(expected.size(), count);
    // With default options the reader decodes on the calling thread.
    EXPECT_EQ(one->decode_threads(), 0u);

    // The same file with the layer sizes of its fourth chunk damaged: its
    // records fail, the later chunks are read again.
    auto bytes = read_bytes(path);
    const uint64_t start = bytes::load<uint32_t>(&bytes[96]);  // offset to point data
    // The first 8 bytes of the point data hold the chunk table's file offset.
    const auto table_at = static_cast<size_t>(bytes::load<int64_t>(&bytes[start]));
    auto table = laz::read_chunk_table(std::span<const uint8_t>(bytes).subspan(table_at), false, 200, count);
    ASSERT_TRUE(table.has_value()) << table.error();
    ASSERT_EQ(table->size(), 8u);
    // The fourth chunk begins after the 8-byte offset plus the byte counts of the first three
    // chunks.
    size_t fourth = start + 8;
    for (size_t i = 0; i < 3; ++i) fourth += (*table)[i].byte_count;
    const size_t record = h.point_format.len();
    // Skips the chunk's first record and overwrites the next 40 bytes with 0xFF.
    for (size_t i = fourth + record; i < fourth + record + 40; ++i) bytes[i] = 0xFF;
    const std::string damaged = dir + "/damaged.laz";
    write_bytes(damaged, bytes);
    auto damaged_one = Reader::open(damaged);
    ASSERT_TRUE(damaged_one.has_value());
    const auto damaged_expected = outcomes(*damaged_one);
    ASSERT_EQ(damaged_expected.size(), count);
    // The damage must change the outcomes and produce at least one error. Otherwise the threaded
    // comparison below would prove nothing about error ordering.
    ASSERT_NE(damaged_expected, expected);
    EXPECT_TRUE(
        std::any_of(damaged_expected.begin(), damaged_expected.end(), [](const auto& o) { return !o.second.empty(); }));

    for (const unsigned threads : {0u, 2u, 5u}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        for (const auto& [file, want] : {std::pair{path, expected}, std::pair{damaged, damaged_expected}}) {
            auto threaded = Reader::open(file, ReadOptions{.threads = threads});
            ASSERT_TRUE(threaded.has_value()) << threaded.error();
            // Threads are started only when more than one CPU is usable, so on a single CPU the
            // threaded options fall back to zero.
            EXPECT_EQ(threaded->decode_threads() > 0, laz::usable_cpu_count() > 1);
            // Points and error texts must come out in the same order as the single-threaded read,
            // including the records after the damaged chunk.
            EXPECT_EQ(outcomes(*threaded), want);
            // A rewound reader starts over with fresh threads.
            ASSERT_TRUE(threaded->rewind().has_value());
            EXPECT_EQ(outcomes(*threaded), want);
        }
    }
}

TEST(LegacyToExtended, OverlapClassBecomesTheFlagAndEveryOtherFieldStays) {
    struct Row {
        uint8_t legacy, extended;
    };
    // Each legacy format is paired with an extended format that has at least its fields; 2 and 3
    // go to both 7 and 8 to cover the extra NIR field.
    for (const Row row : {Row{0, 6}, Row{1, 6}, Row{2, 7}, Row{3, 7}, Row{2, 8}, Row{3, 8}, Row{4, 6}, Row{5, 7}}) {
        SCOPED_TRACE(::testing::Message() << int(row.legacy) << " -> " << int(row.extended));
        const Header legacy = sample_header(row.legacy, 3);
        const Header extended = sample_header(row.extended, 3);
        // Classes 0 to 31 twice: 12, the legacy overlap class, at i = 12 and 44.
        for (uint32_t i = 0; i < 64; ++i) {
            const Point p = sample_point(legacy, i);
            Point q = p;
            legacy_to_extended(q);
            // Class 12 becomes class 0 with the overlap flag set; every other class is kept as it
            // is.
            EXPECT_EQ(q.classification, p.classification == 12 ? 0 : p.classification) << i;
            EXPECT_EQ(q.is_overlap, p.classification == 12) << i;

            std::vector<uint8_t> rec(extended.point_format.len());
            ASSERT_TRUE(extended.encode_record(q, rec.data()));
            Point back = extended.decode_record(rec.data());
            // The extended record keeps the whole-degree angle and every flag.
            EXPECT_EQ(std::floor(back.scan_angle + 0.5), p.scan_angle) << i;
            Point want = p;
            want.classification = q.classification;
            want.is_overlap = q.is_overlap;
            want.scan_angle = back.scan_angle;
            // The expected point drops fields the extended format lacks, such as the waveform. It
            // zeroes NIR and a missing GPS time, which the extended record stores and decodes as
            // zero.
            if (!extended.point_format.has_waveform) want.waveform.reset();
            if (extended.point_format.has_nir) want.nir = 0;
            if (!want.gps_time) want.gps_time = 0.0;
            EXPECT_EQ(back, want) << i;
        }
    }
}

}  // namespace
}  // namespace tevo::las
