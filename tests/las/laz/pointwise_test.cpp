// Pointwise (compressor 2) chunks of point formats 0-5, items of version 2
// and 1: symmetric round trips, decoding files written by other LAZ software,
// byte-exact re-encoding, and corrupt chunks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "laz_test_files.hpp"
#include "pointwise.hpp"
#include "support/oracle.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::laz {
namespace {

using files_testing::compress_chunks;
using files_testing::LasInfo;

// Version 1 is what the first LAZ releases wrote (read only; coded here by
// the codec's internal compressor); "mixed" files hold version-2 Point10 and
// RGB12 items beside version-1 ones.
TEST(PointwiseChunks, CompressionIsSymmetricForFormats0To5AndItemVersions1And2) {
    enum Items { kVersion2, kVersion1, kMixed };
    struct Case {
        uint8_t format;
        uint16_t extra;
        Items items;
    };
    const Case cases[] = {{0, 0, kVersion2},  {1, 0, kVersion2},  {2, 0, kVersion2}, {3, 0, kVersion2},
                          {4, 0, kVersion2},  {5, 0, kVersion2},  {0, 1, kVersion2}, {3, 5, kVersion2},
                          {1, 27, kVersion2}, {0, 0, kVersion1},  {1, 0, kVersion1}, {2, 0, kVersion1},
                          {3, 0, kVersion1},  {4, 0, kVersion1},  {5, 0, kVersion1}, {0, 1, kVersion1},
                          {3, 5, kVersion1},  {1, 27, kVersion1}, {5, 3, kMixed}};
    std::mt19937 rng(20261214);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "format " << int(c.format) << " extra " << c.extra << " items " << int(c.items));
        const size_t count = 6000;
        const auto records = files_testing::generate_legacy_records(c.format, c.extra, count, c.format * 7 + c.extra);
        auto items = c.items == kVersion2 ? items_for_format(c.format, c.extra)
                                          : files_testing::version1_items(c.format, c.extra);
        for (LazItem& item : items) {
            if (c.items == kMixed && (item.type == ItemType::Point10 || item.type == ItemType::Rgb12)) item.version = 2;
        }
        const LazVlr vlr = LazVlr::from_items(items);
        ASSERT_EQ(vlr.compressor, kCompressorPointwiseChunked);
        const uint32_t size = vlr.record_size();
        ASSERT_EQ(records.size(), size * count);

        // Random chunk sizes, among them single-point chunks.
        std::vector<size_t> chunk_points;
        for (size_t left = count; left > 0;) {
            size_t n = rng() % 4 == 0 ? 1 + rng() % 3 : 1 + rng() % 2500;
            n = std::min(n, left);
            chunk_points.push_back(n);
            left -= n;
        }
        std::vector<size_t> chunk_bytes;
        const auto data = compress_chunks(vlr, records, chunk_points, chunk_bytes);
        ASSERT_FALSE(data.empty());

        auto dec = ChunkDecompressor::create(vlr);
        ASSERT_TRUE(dec.has_value()) << dec.error();
        std::vector<uint8_t> record(size);
        size_t offset = 0, at = 0;
        for (size_t k = 0; k < chunk_points.size(); ++k) {
            // Each chunk alone: decoding must stay within the chunk's bytes.
            (*dec)->reset(std::span<const uint8_t>(data).subspan(offset, chunk_bytes[k]));
            for (size_t i = 0; i < chunk_points[k]; ++i, ++at) {
                ASSERT_TRUE((*dec)->decompress(record.data()).has_value()) << "chunk " << k << " point " << i;
                ASSERT_TRUE(std::equal(record.begin(), record.end(), records.begin() + at * size))
                    << "chunk " << k << " point " << i;
            }
            // The chunk's size follows from decoding it: files without a
            // chunk table are read this way.
            EXPECT_EQ((*dec)->bytes_used(), chunk_bytes[k]) << "chunk " << k;
            offset += chunk_bytes[k];
        }
    }
}

TEST(PointwiseChunks, DecodeVersion1And2ItemsAndWriteVersion2Only) {
    struct Case {
        const char* name;
        std::vector<LazItem> items;
        uint16_t compressor;
        bool decodes;
    };
    const Case cases[] = {
        {"version 1", {{ItemType::Point10, 20, 1}}, kCompressorPointwiseChunked, true},
        {"versions mixed",
         {{ItemType::Point10, 20, 2}, {ItemType::GpsTime11, 8, 1}},
         kCompressorPointwiseChunked,
         true},
        {"version 1 extra bytes",
         {{ItemType::Point10, 20, 1}, {ItemType::Byte, 3, 1}},
         kCompressorPointwiseChunked,
         true},
        {"non-chunked", items_for_format(3, 0), kCompressorPointwise, true},
        {"non-chunked version 1", files_testing::version1_items(5, 2), kCompressorPointwise, true},
        {"version 3 in a pointwise record", {{ItemType::Point10, 20, 3}}, kCompressorPointwiseChunked, false},
        {"wrong size", {{ItemType::Point10, 19, 2}}, kCompressorPointwiseChunked, false},
        {"wrong size version 1", {{ItemType::Rgb12, 8, 1}}, kCompressorPointwise, false},
        {"layered item", {{ItemType::Point10, 20, 2}, {ItemType::Rgb14, 6, 3}}, kCompressorPointwiseChunked, false},
        {"layered item non-chunked", items_for_format(6, 0), kCompressorPointwise, false},
        {"short", {{ItemType::Short, 2, 2}}, kCompressorPointwiseChunked, false},
        {"no items", {}, kCompressorPointwiseChunked, false},
        {"compressor 4", items_for_format(3, 0), 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LazVlr vlr = LazVlr::from_items(c.items);
        vlr.compressor = c.compressor;
        EXPECT_EQ(ChunkDecompressor::create(vlr).has_value(), c.decodes);
        // Our writers write neither version-1 items nor non-chunked data.
        EXPECT_FALSE(ChunkCompressor::create(vlr).has_value());
        // Non-chunked data comes with chunk size 0; chunked data of chunk
        // size 0 is read as variable chunks.
        vlr.chunk_size = 0;
        EXPECT_EQ(ChunkDecompressor::create(vlr).has_value(), c.decodes);
    }
    // Unknown coders are refused.
    LazVlr vlr = LazVlr::from_items(items_for_format(3, 0));
    vlr.coder = 1;
    EXPECT_FALSE(ChunkDecompressor::create(vlr).has_value());
    vlr.compressor = kCompressorPointwise;
    EXPECT_FALSE(ChunkDecompressor::create(vlr).has_value());
}

// LAZ fixtures written by LASzip / laz-perf with a plain LAS twin.
struct Twin {
    const char* laz;
    const char* las;
};
const Twin kTwins[] = {
    {"laz-perf/point10.las.laz", "laz-perf/point10.las"},
    {"laz-perf/point-time.las.laz", "laz-perf/point-time.las"},
    {"laz-perf/point-color.las.laz", "laz-perf/point-color.las"},
    {"laz-perf/point-color-time.las.laz", "laz-perf/point-color-time.las"},
    {"laz-perf/point-time-1.4.las.laz", "laz-perf/point-time.las"},
    {"laz-perf/extrabytes.laz", "laz-perf/extrabytes.las"},
};

TEST(PointwiseFixtures, DecodeToTheRecordsOfTheirLasTwins) {
    for (const Twin& t : kTwins) {
        SCOPED_TRACE(t.laz);
        LasInfo laz, las;
        ASSERT_EQ(files_testing::load_las(tevo::testing::fixture(t.laz), laz), "");
        ASSERT_EQ(files_testing::load_las(tevo::testing::fixture(t.las), las), "");
        ASSERT_TRUE(laz.laz.has_value());
        std::vector<uint8_t> records;
        ASSERT_EQ(files_testing::decode_all(laz, records), "");
        const auto expected = las.records();
        ASSERT_EQ(records.size(), expected.size());
        for (uint64_t i = 0; i < las.point_count; ++i) {
            ASSERT_TRUE(std::equal(expected.begin() + i * las.record_length,
                                   expected.begin() + (i + 1) * las.record_length,
                                   records.begin() + i * las.record_length))
                << "record " << i;
        }
    }
}

// Every pointwise fixture: decoding and compressing again with the same items
// and chunk size gives the stored point data back byte for byte (chunks and
// chunk table). All of them were written with version-2 items, the version
// this encoder writes.
TEST(PointwiseFixtures, ReEncodingReproducesTheStoredBytes) {
    const char* files[] = {
        "laz-perf/point10.las.laz",          "laz-perf/point-time.las.laz",     "laz-perf/point-color.las.laz",
        "laz-perf/point-color-time.las.laz", "laz-perf/point-time-1.4.las.laz", "laz-perf/extrabytes.laz",
        "laz-perf/autzen_trim.laz",          "copc.js/ellipsoid.laz",           "pdal/lone-star.laz",
        "laz-perf/no-points-1.3.laz"};
    for (const char* f : files) {
        SCOPED_TRACE(f);
        LasInfo laz;
        ASSERT_EQ(files_testing::load_las(tevo::testing::fixture(f), laz), "");
        std::vector<uint8_t> records;
        ASSERT_EQ(files_testing::decode_all(laz, records), "");
        const uint32_t size = laz.laz->record_size();
        std::vector<size_t> chunk_points;
        for (uint64_t left = laz.point_count; left > 0;) {
            chunk_points.push_back(std::min<uint64_t>(left, laz.laz->chunk_size));
            left -= chunk_points.back();
        }
        std::vector<size_t> chunk_bytes;
        const auto data = compress_chunks(*laz.laz, records, chunk_points, chunk_bytes);
        ASSERT_EQ(records.size(), laz.point_count * size);

        const auto table_offset = bytes::load<int64_t>(&laz.bytes[laz.point_data_offset]);
        const size_t begin = laz.point_data_offset + 8;
        ASSERT_EQ(static_cast<size_t>(table_offset), begin + data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), laz.bytes.begin() + begin));

        std::vector<ChunkTableEntry> entries;
        for (size_t k = 0; k < chunk_points.size(); ++k) entries.push_back({chunk_points[k], chunk_bytes[k]});
        const auto table = write_chunk_table(entries, false);
        ASSERT_LE(table_offset + table.size(), laz.bytes.size());
        EXPECT_TRUE(std::equal(table.begin(), table.end(), laz.bytes.begin() + table_offset));
    }
}

// Fixtures without a plain twin: our decode, stored as plain LAS, has the
// digest the oracle computes from the LAZ file itself.
TEST(PointwiseFixtures, DecodeMatchesTheOracleDigest) {
    TEVO_REQUIRE_ORACLE();
    const std::string dir = tevo::testing::scratch_dir("laz_pointwise_digest");
    // Digests as the oracle reports them for the fixtures (fixtures/MANIFEST.md).
    const std::pair<const char*, const char*> fixtures[] = {
        {"laz-perf/autzen_trim.laz", "110000-8522574731164450-0f223cb80cf92fd8"},
        {"copc.js/ellipsoid.laz", "100000-507fc3b5fd719bc3-66c43e456a6a1d6d"},
        {"pdal/lone-star.laz", "518862-f4ff669d0edc6f24-468e662637e8d3aa"},
    };
    for (const auto& [f, expected] : fixtures) {
        SCOPED_TRACE(f);
        LasInfo laz;
        ASSERT_EQ(files_testing::load_las(tevo::testing::fixture(f), laz), "");
        std::vector<uint8_t> records;
        ASSERT_EQ(files_testing::decode_all(laz, records), "");
        const std::string out = dir + "/plain.las";
        files_testing::write_file(out, files_testing::plain_copy(laz, records));
        EXPECT_EQ(tevo::testing::oracle_digest(out), expected);
    }
}

TEST(PointwiseChunks, CorruptChunksEndInErrors) {
    // Byte flips and truncations of real chunks: every outcome is either
    // records (possibly wrong) or an error, never a read outside the chunk.
    LasInfo laz;
    ASSERT_EQ(files_testing::load_las(tevo::testing::fixture("laz-perf/point-color-time.las.laz"), laz), "");
    const auto table_offset = bytes::load<int64_t>(&laz.bytes[laz.point_data_offset]);
    const size_t begin = laz.point_data_offset + 8;
    const std::vector<uint8_t> chunk(laz.bytes.begin() + begin, laz.bytes.begin() + table_offset);
    auto dec = ChunkDecompressor::create(*laz.laz);
    ASSERT_TRUE(dec.has_value());
    std::vector<uint8_t> record(laz.laz->record_size());
    std::mt19937 rng(99);
    int errors = 0;
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<uint8_t> bad = chunk;
        if (trial % 2 == 0) {
            bad.resize(rng() % bad.size());
        } else {
            for (int k = 0; k < 1 + trial % 5; ++k) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            bad.resize(bad.size() - rng() % 64);
        }
        // A copy of exactly the corrupt bytes, so the sanitizer sees any over-read.
        std::vector<uint8_t> exact(bad);
        (*dec)->reset(exact);
        bool failed = false;
        for (uint64_t i = 0; i < laz.point_count && !failed; ++i) failed = !(*dec)->decompress(record.data());
        errors += failed;
        if (failed) {
            EXPECT_FALSE((*dec)->decompress(record.data()).has_value()) << "a failed chunk stays failed";
        }
    }
    // Truncated chunks always run out of bytes.
    EXPECT_GE(errors, 150);
}

}  // namespace
}  // namespace tevo::laz
