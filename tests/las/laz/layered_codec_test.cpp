// Layered (LAS 1.4) chunk codecs: lossless round trips over many chunk sizes,
// the layer layout of degenerate chunks, and corrupt chunks ending in errors.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "layered.hpp"
#include "layered_test_support.hpp"
#include "tevo/common/bytes.hpp"

namespace tevo::laz {
namespace {

using testing::generate_records;
using testing::layered_vlr;
using testing::record_size;

struct FormatCase {
    uint8_t format;
    uint16_t extra;
    friend void PrintTo(const FormatCase& c, std::ostream* os) {
        *os << "format " << int{c.format} << ", " << c.extra << " extra bytes";
    }
};

std::string case_name(const ::testing::TestParamInfo<FormatCase>& info) {
    std::string name = "format_" + std::to_string(info.param.format);
    if (info.param.extra) name += "_with_" + std::to_string(info.param.extra) + "_extra_bytes";
    return name;
}

class LayeredSymmetry : public ::testing::TestWithParam<FormatCase> {};

// One compressor and one decompressor serve every chunk, so state that leaks
// from one chunk into the next shows as well as a mis-coded field.
TEST_P(LayeredSymmetry, CompressionIsSymmetricFor) {
    const auto [format, extra] = GetParam();
    const LazVlr vlr = layered_vlr(format, extra);
    const uint32_t size = record_size(vlr);
    const size_t total = 12000;
    const auto records = generate_records(format, extra, total, 7u + format * 31u + extra);

    auto comp = make_layered_compressor(vlr);
    auto dec = make_layered_decompressor(vlr);
    ASSERT_TRUE(comp) << comp.error();
    ASSERT_TRUE(dec) << dec.error();

    std::mt19937 rng(1000u + format);
    std::vector<uint8_t> record(size);
    size_t done = 0;
    while (done < total) {
        // Chunk sizes from 1 record up to a few thousand.
        size_t n = rng() % 4 == 0 ? 1 + rng() % 3 : 1 + rng() % 2500;
        n = std::min(n, total - done);
        for (size_t i = 0; i < n; ++i) (*comp)->compress(records.data() + (done + i) * size);
        ASSERT_EQ((*comp)->points_in_chunk(), n);
        std::vector<uint8_t> chunk;
        (*comp)->finish_chunk(chunk);
        ASSERT_EQ((*comp)->points_in_chunk(), 0u);

        (*dec)->reset(chunk);
        for (size_t i = 0; i < n; ++i) {
            const auto st = (*dec)->decompress(record.data());
            ASSERT_TRUE(st) << "record " << done + i << ": " << st.error();
            ASSERT_EQ(0, std::memcmp(record.data(), records.data() + (done + i) * size, size))
                << "record " << done + i << " (chunk of " << n << ")";
        }
        // The chunk holds exactly n records.
        EXPECT_FALSE((*dec)->decompress(record.data()));
        done += n;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, LayeredSymmetry,
                         ::testing::Values(FormatCase{6, 0}, FormatCase{6, 3}, FormatCase{7, 0}, FormatCase{7, 2},
                                           FormatCase{8, 0}, FormatCase{8, 5}, FormatCase{9, 0}, FormatCase{10, 1}),
                         case_name);

TEST(LayeredChunk, FinishingAnEmptyChunkWritesNothing) {
    auto comp = make_layered_compressor(layered_vlr(7, 0));
    ASSERT_TRUE(comp);
    std::vector<uint8_t> out;
    (*comp)->finish_chunk(out);
    EXPECT_TRUE(out.empty());
}

// Layer sizes of a chunk: after the raw first record and the point count.
std::vector<uint32_t> layer_sizes(const std::vector<uint8_t>& chunk, uint32_t record, size_t layers) {
    std::vector<uint32_t> sizes;
    for (size_t i = 0; i < layers; ++i) sizes.push_back(bytes::load<uint32_t>(chunk.data() + record + 4 + 4 * i));
    return sizes;
}

// Layers whose values never change are left out (size 0) and the reader
// repeats the first record's value; coordinates are always coded.
TEST(LayeredChunk, UnchangedFieldsLeaveTheirLayersEmpty) {
    const LazVlr vlr = layered_vlr(8, 2);
    const uint32_t size = record_size(vlr);
    auto grey = generate_records(8, 2, 1, 99);
    bytes::store<uint16_t>(grey.data() + 32, bytes::load<uint16_t>(grey.data() + 30));
    bytes::store<uint16_t>(grey.data() + 34, bytes::load<uint16_t>(grey.data() + 30));
    auto coloured = grey;
    coloured[34] ^= 0x10;
    struct Case {
        const char* name;
        size_t count;
        int vary_field;                 // byte offset changed per record, or -1
        std::vector<uint32_t> nonzero;  // layers expected non-empty
        const std::vector<uint8_t>* base = nullptr;
    };
    // Layers: Point14 x9 (XY, Z, class, flags, intensity, angle, user, source, gps),
    // RGB, NIR, two extra-byte layers.
    const std::vector<Case> cases = {
        {"single record", 1, -1, {0, 1}},
        {"identical records", 50, -1, {0, 1}},
        {"intensity varies", 50, 12, {0, 1, 4}},
        {"user data varies", 50, 17, {0, 1, 6}},
        {"nir varies", 50, 36, {0, 1, 10}},
        {"second extra byte varies", 50, 39, {0, 1, 12}},
        // A colour whose channels differ is coded even when it repeats.
        {"repeated non-grey colour", 50, -1, {0, 1, 9}, &coloured},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& one = c.base ? *c.base : grey;
        std::vector<uint8_t> records;
        for (size_t i = 0; i < c.count; ++i) {
            records.insert(records.end(), one.begin(), one.end());
            if (c.vary_field >= 0) records[i * size + c.vary_field] = static_cast<uint8_t>(i * 7);
        }
        const auto chunk = testing::compress_chunk(vlr, records);
        const auto sizes = layer_sizes(chunk, size, 13);
        for (size_t l = 0; l < sizes.size(); ++l) {
            const bool want = std::find(c.nonzero.begin(), c.nonzero.end(), l) != c.nonzero.end();
            EXPECT_EQ(want, sizes[l] != 0) << "layer " << l;
        }
        auto dec = make_layered_decompressor(vlr);
        ASSERT_TRUE(dec);
        (*dec)->reset(chunk);
        std::vector<uint8_t> record(size);
        for (size_t i = 0; i < c.count; ++i) {
            ASSERT_TRUE((*dec)->decompress(record.data())) << i;
            ASSERT_EQ(0, std::memcmp(record.data(), records.data() + i * size, size)) << i;
        }
    }
}

TEST(LayeredChunk, RefusesItemsItCannotCode) {
    const std::vector<std::vector<LazItem>> bad = {
        {},
        {{ItemType::Point10, 20, 2}},
        {{ItemType::Point14, 30, 2}},
        {{ItemType::Point14, 29, 3}},
        {{ItemType::Point14, 30, 3}, {ItemType::Rgb14, 8, 3}},
        {{ItemType::Point14, 30, 3}, {ItemType::Byte14, 0, 3}},
        {{ItemType::Point14, 30, 3}, {ItemType::GpsTime11, 8, 2}},
    };
    for (const auto& items : bad) {
        LazVlr vlr;
        vlr.items = items;
        EXPECT_FALSE(make_layered_compressor(vlr));
        EXPECT_FALSE(make_layered_decompressor(vlr));
    }
}

// Decodes `count` records from `chunk`; the number decoded before the first
// error, or count when none.
size_t decode_until_error(const LazVlr& vlr, std::span<const uint8_t> chunk, size_t count) {
    auto dec = make_layered_decompressor(vlr);
    std::vector<uint8_t> record(record_size(vlr));
    (*dec)->reset(chunk);
    for (size_t i = 0; i < count; ++i) {
        if (!(*dec)->decompress(record.data())) return i;
    }
    return count;
}

class LayeredCorruption : public ::testing::Test {
protected:
    void SetUp() override {
        records = generate_records(7, 2, kPoints, 4242);
        chunk = testing::compress_chunk(vlr, records);
        ASSERT_FALSE(chunk.empty());
    }
    static constexpr size_t kPoints = 600;
    const LazVlr vlr = layered_vlr(7, 2);
    const uint32_t size = record_size(vlr);
    std::vector<uint8_t> records;
    std::vector<uint8_t> chunk;
};

TEST_F(LayeredCorruption, TruncatedChunksEndInErrors) {
    const size_t sizes_end = size + 4 + 4 * 12;
    const std::vector<size_t> lengths = {
        0, 5, size, size + 2, size + 4, sizes_end - 1, sizes_end, sizes_end + 10, chunk.size() / 2, chunk.size() - 1};
    for (size_t len : lengths) {
        // A private copy, so reading past `len` is an out-of-bounds read.
        const std::vector<uint8_t> part(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_LT(decode_until_error(vlr, part, kPoints), kPoints) << "length " << len;
    }
}

TEST_F(LayeredCorruption, AChunkWithFewerPointsThanRequestedIsAnError) {
    // The stored count says 600: reading a 601st record fails.
    EXPECT_EQ(decode_until_error(vlr, chunk, kPoints + 1), kPoints);

    // A count raised beyond the coded records: the layers run dry.
    auto more = chunk;
    bytes::store<uint32_t>(more.data() + size, kPoints + 500);
    EXPECT_LT(decode_until_error(vlr, more, kPoints + 500), kPoints + 500);

    auto zero = chunk;
    bytes::store<uint32_t>(zero.data() + size, 0);
    EXPECT_EQ(decode_until_error(vlr, zero, kPoints), 0u);
}

TEST_F(LayeredCorruption, LayerSizesBeyondTheDataAreErrors) {
    for (size_t layer : {0u, 1u, 8u, 9u, 11u}) {
        for (uint32_t value : {0xFFFFFFF0u, static_cast<uint32_t>(chunk.size())}) {
            auto bad = chunk;
            bytes::store<uint32_t>(bad.data() + size + 4 + 4 * layer, value);
            EXPECT_EQ(decode_until_error(vlr, bad, kPoints), 0u) << "layer " << layer;
        }
    }
}

TEST_F(LayeredCorruption, DecompressWithoutAChunkIsAnError) {
    auto dec = make_layered_decompressor(vlr);
    std::vector<uint8_t> record(size);
    EXPECT_FALSE((*dec)->decompress(record.data()));
}

// Flipped bytes anywhere: decoding ends, with or without an error, and never
// reads outside the chunk (the sanitizer build checks that).
TEST_F(LayeredCorruption, FlippedBytesNeverCrash) {
    std::mt19937 rng(77);
    for (int trial = 0; trial < 300; ++trial) {
        auto bad = chunk;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) {
            // Half the flips hit the header part (first record, count, sizes).
            const size_t at = rng() % 2 ? rng() % (size + 4 + 48) : rng() % bad.size();
            bad[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        (void)decode_until_error(vlr, bad, kPoints);
    }
}

}  // namespace
}  // namespace tevo::laz
