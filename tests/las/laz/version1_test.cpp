// LAZ data as the first LAZ releases wrote it: non-chunked files (compressor
// 1) read in memory and through a window of the file, damaged runs, and a
// file written by LASzip 1.2. Version-1 items in chunks: pointwise_test.cpp.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "laz_test_files.hpp"
#include "support/oracle.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::laz {
namespace {

using files_testing::LasInfo;

constexpr size_t kOffset = 100;  // header bytes in front of the point data

LazVlr non_chunked(std::vector<LazItem> items) {
    LazVlr vlr = LazVlr::from_items(std::move(items));
    vlr.compressor = kCompressorPointwise;
    vlr.chunk_size = 0;
    return vlr;
}

std::string scratch_file(const std::string& name, std::span<const uint8_t> bytes) {
    const std::string path = tevo::testing::scratch_dir("laz_version1") + "/" + name;
    files_testing::write_file(path, bytes);
    return path;
}

// What a reader hands out for `count` records and one more: the records it
// gives (zeros where a record fails) and each record's error ("" for none).
struct Outcome {
    std::vector<uint8_t> records;
    std::vector<std::string> errors;
    size_t good = 0;
};
Outcome read_all(LazRecordReader& r, uint64_t count) {
    Outcome o;
    o.records.assign(count * r.record_size(), 0);
    for (uint64_t i = 0; i <= count; ++i) {
        std::string error;
        const uint8_t* rec = r.next(error);
        if (i < count && rec) std::copy(rec, rec + r.record_size(), o.records.begin() + i * r.record_size());
        o.good += rec != nullptr;
        o.errors.push_back(rec ? "" : error);
    }
    return o;
}

// pdal/simple-laszip-compressor-version-1.2r0.laz was written by LASzip 1.2
// (non-chunked, version-1 items) from the points of pdal/1.2-with-color.las.
TEST(Version1Items, TheLaszip12FileDecodesToTheRecordsOfItsLasTwin) {
    LasInfo laz, las;
    ASSERT_EQ(files_testing::load_las(tevo::testing::fixture("pdal/simple-laszip-compressor-version-1.2r0.laz"), laz),
              "");
    ASSERT_EQ(files_testing::load_las(tevo::testing::fixture("pdal/1.2-with-color.las"), las), "");
    ASSERT_TRUE(laz.laz.has_value());
    EXPECT_EQ(laz.laz->compressor, kCompressorPointwise);
    EXPECT_EQ(laz.laz->items, files_testing::version1_items(3, 0));
    ASSERT_EQ(laz.point_count, 1065u);
    const auto expected = las.records();

    auto in_memory = LazRecordReader::create(laz.bytes, laz.point_data_offset, *laz.laz, laz.point_count);
    ASSERT_TRUE(in_memory.has_value()) << in_memory.error();
    auto positioned =
        io::PositionalFile::open(tevo::testing::fixture("pdal/simple-laszip-compressor-version-1.2r0.laz"));
    ASSERT_TRUE(positioned.has_value());
    auto windowed = LazRecordReader::open(*positioned, laz.point_data_offset, *laz.laz, laz.point_count, 4);
    ASSERT_TRUE(windowed.has_value()) << windowed.error();
    for (LazRecordReader* r : {&*in_memory, &*windowed}) {
        const Outcome o = read_all(*r, laz.point_count);
        EXPECT_EQ(o.good, laz.point_count);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), o.records.begin()));
        EXPECT_EQ(o.errors.back(), kLazUnexpectedEnd);
        EXPECT_EQ(r->decode_threads(), 0u);  // one run: nothing to decode ahead
    }
}

TEST(NonChunkedFiles, ReadTheSameInMemoryAndThroughAWindow) {
    struct Case {
        const char* name;
        uint8_t format;
        uint16_t extra;
        int version;
        size_t count;
        size_t trailer;  // bytes after the point data (extended VLRs)
    };
    const Case cases[] = {
        // Some megabytes of code: the window moves on several times.
        {"large, version 1", 3, 0, 1, 200000, 0},
        {"version-2 items", 1, 0, 2, 5000, 0},
        {"with extended VLRs after it", 5, 2, 1, 3000, 700},
        {"a single record", 0, 3, 1, 1, 0},
        {"two records", 2, 0, 1, 2, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto records = files_testing::generate_legacy_records(c.format, c.extra, c.count, 5 + c.format);
        const LazVlr vlr = non_chunked(c.version == 1 ? files_testing::version1_items(c.format, c.extra)
                                                      : items_for_format(c.format, c.extra));
        const auto file = files_testing::non_chunked_file(vlr, records, kOffset, c.trailer);
        const uint64_t end = file.size() - c.trailer;
        auto in_memory = LazRecordReader::create(file, kOffset, vlr, c.count, DecodeScope::AllFields, end);
        ASSERT_TRUE(in_memory.has_value()) << in_memory.error();
        auto positioned = io::PositionalFile::open(scratch_file("run.laz", file));
        ASSERT_TRUE(positioned.has_value());
        auto windowed = LazRecordReader::open(*positioned, kOffset, vlr, c.count, 1, DecodeScope::AllFields, end);
        ASSERT_TRUE(windowed.has_value()) << windowed.error();
        for (LazRecordReader* r : {&*in_memory, &*windowed}) {
            const Outcome o = read_all(*r, c.count);
            EXPECT_EQ(o.good, c.count);
            EXPECT_TRUE(o.records == records);
            EXPECT_EQ(o.errors.back(), kLazUnexpectedEnd);
        }
    }
}

TEST(NonChunkedFiles, ADamagedRunHandsOutNoneOfItsRecords) {
    const size_t count = 3000;
    const auto records = files_testing::generate_legacy_records(3, 0, count, 31);
    const LazVlr vlr = non_chunked(files_testing::version1_items(3, 0));
    const auto good = files_testing::non_chunked_file(vlr, records, kOffset);
    const size_t run = good.size() - kOffset;
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        uint64_t count;
        bool lost;  // the damage showed before the last record: later ones are lost
    };
    auto flipped = good;
    flipped[kOffset + run / 2] ^= 0x5A;
    const std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    auto longer = good;
    longer.push_back(0);
    const Case cases[] = {
        {"a byte flipped in the middle", flipped, count, true},
        // The code's last byte is needed by the last record only.
        {"cut by one byte", cut, count, false},
        // Every record decodes, but the run does not end with the point data.
        {"a byte too many", longer, count, false},
        {"fewer points announced than coded", good, count - 10, false},
        {"more points announced than coded", good, count + 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto positioned = io::PositionalFile::open(scratch_file("damaged.laz", c.file));
        ASSERT_TRUE(positioned.has_value());
        auto r = LazRecordReader::open(*positioned, kOffset, vlr, c.count);
        ASSERT_TRUE(r.has_value()) << r.error();
        const Outcome o = read_all(*r, c.count);
        EXPECT_EQ(o.good, 0u);
        size_t corrupt = 0, lost = 0;
        for (size_t i = 0; i < c.count; ++i) {
            corrupt += o.errors[i] == kLazCorruptChunk;
            lost += o.errors[i] != kLazCorruptChunk;
        }
        EXPECT_EQ(lost > 0, c.lost);
        if (c.lost) {
            // Once lost, every later record is: a reader stops there.
            EXPECT_EQ(o.errors[c.count - 1], o.errors[corrupt]);
            EXPECT_EQ(corrupt + lost, c.count);
        }
    }
}

// Random damage to a real version-1 file: every read ends in records or in
// errors, never in a fault (the sanitizer build runs this too). A run either
// hands out all its records or none; flips that leave the code decodable to
// the end (the first record is stored raw, without any check) cannot be told
// from good data, so those are counted, not failed.
TEST(NonChunkedFiles, RandomFlipsAndTruncationsEndInErrorsOrWholeRuns) {
    LasInfo laz;
    ASSERT_EQ(files_testing::load_las(tevo::testing::fixture("pdal/simple-laszip-compressor-version-1.2r0.laz"), laz),
              "");
    std::vector<uint8_t> original;
    ASSERT_EQ(files_testing::decode_all(laz, original), "");
    const size_t begin = laz.point_data_offset;
    std::mt19937 rng(4242);
    int undetected = 0, flips = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        std::vector<uint8_t> bad = laz.bytes;
        const bool truncate = trial % 2 == 0;
        if (truncate) {
            bad.resize(begin + rng() % (bad.size() - begin));
        } else {
            ++flips;
            for (int k = 0; k < 1 + trial % 3; ++k) {
                bad[begin + rng() % (bad.size() - begin)] ^= static_cast<uint8_t>(1 + rng() % 255);
            }
        }
        auto r = LazRecordReader::create(bad, begin, *laz.laz, laz.point_count);
        if (!r) continue;  // nothing left of the point data
        const Outcome o = read_all(*r, laz.point_count);
        ASSERT_TRUE(o.good == 0 || o.good == laz.point_count) << "trial " << trial;
        if (truncate) {
            EXPECT_EQ(o.good, 0u) << "trial " << trial;
        }
        undetected += o.good > 0 && o.records != original;
    }
    std::printf("undetected damage: %d of %d flipped files\n", undetected, flips);
    EXPECT_LT(undetected, flips / 4);
}

}  // namespace
}  // namespace tevo::laz
