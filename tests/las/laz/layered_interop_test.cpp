// Layered chunks against other LAZ software: the LAS 1.4 LAZ and COPC fixtures
// decode to the records of their LAS twin or of laz-perf, re-encoding their
// points reproduces their chunks, and chunks we write decode with laz-perf.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "layered.hpp"
#include "layered_test_support.hpp"
#include "support/oracle.hpp"

namespace tevo::laz {
namespace {

using testing::LazFile;

// Every record of the file, chunk by chunk, or a failure text.
std::string decode_all(const LazFile& f, std::vector<uint8_t>& out) {
    auto dec = make_layered_decompressor(f.vlr);
    if (!dec) return dec.error();
    const uint32_t size = testing::record_size(f.vlr);
    out.assign(f.point_count * size, 0);
    size_t at = 0;
    for (size_t c = 0; c < f.chunks.size(); ++c) {
        (*dec)->reset(f.chunk(c));
        for (uint32_t i = 0; i < f.chunks[c].points; ++i) {
            if (at + size > out.size()) return "more points in the chunks than in the header";
            const auto st = (*dec)->decompress(out.data() + at);
            if (!st) return "chunk " + std::to_string(c) + ", point " + std::to_string(i) + ": " + st.error();
            at += size;
        }
    }
    return at == out.size() ? std::string() : "fewer points in the chunks than in the header";
}

struct Fixture {
    const char* path;
    const char* twin;        // plain LAS with the same records, or "" to ask laz-perf
    bool reencodes_exactly;  // written by an encoder whose choices we share
    friend void PrintTo(const Fixture& f, std::ostream* os) { *os << f.path; }
};

// Written by: laspy/1_4_w_evlr.laz and laspy/fullwave.laz by LASzip; the
// other LAZ 1.4 files by PDAL through LASzip; the COPC files by PDAL and
// copc.js through laz-perf.
const Fixture kFixtures[] = {
    {"laspy/1_4_w_evlr.laz", "laspy/1_4_w_evlr.las", true},
    {"copc.js/ellipsoid-1.4.laz", "", true},
    {"pdal/las_with_several_extra_byte_bloc.laz", "", true},
    {"pdal/1.2-with-color.copc.laz", "", true},
    {"laspy/simple_with_page.copc.laz", "", true},
    {"pdal/autzen_clip_4326.copc.laz", "", true},
    {"pdal/lone-star.copc.laz", "", true},
    {"copc.js/ellipsoid.copc.laz", "", true},
};

class LayeredFixture : public ::testing::TestWithParam<Fixture> {};

std::string sanitized(const char* path) {
    std::string n;
    for (const char* p = path; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

std::string fixture_name(const ::testing::TestParamInfo<Fixture>& info) { return sanitized(info.param.path); }

TEST_P(LayeredFixture, DecodesToTheRecordsOfOtherSoftware) {
    const Fixture fx = GetParam();
    LazFile f;
    ASSERT_EQ("", testing::load_laz(tevo::testing::fixture(fx.path), f));
    ASSERT_EQ(f.vlr.compressor, kCompressorLayeredChunked);
    std::vector<uint8_t> ours;
    ASSERT_EQ("", decode_all(f, ours));

    std::vector<uint8_t> theirs;
    if (*fx.twin) {
        uint16_t len = 0;
        ASSERT_EQ("", testing::load_las_records(tevo::testing::fixture(fx.twin), theirs, len));
    } else {
        TEVO_REQUIRE_ORACLE();
        const std::string out = tevo::testing::scratch_dir("layered_fixture_" + sanitized(fx.path)) + "/records.bin";
        std::string err;
        ASSERT_EQ(0, testing::run_lazperf({"file", tevo::testing::fixture(fx.path), out}, err)) << err;
        theirs = testing::read_file(out);
    }
    ASSERT_EQ(ours.size(), theirs.size());
    const uint32_t size = f.record_length;
    for (size_t i = 0; i < ours.size(); i += size) {
        ASSERT_EQ(0, std::memcmp(ours.data() + i, theirs.data() + i, size)) << "record " << i / size;
    }
}

// Decoding every chunk of `f` and encoding its records again gives back the
// chunk's bytes.
void expect_reencoding_reproduces_chunks(const LazFile& f) {
    std::vector<uint8_t> records;
    ASSERT_EQ("", decode_all(f, records));
    const uint32_t size = testing::record_size(f.vlr);
    size_t at = 0;
    for (size_t c = 0; c < f.chunks.size(); ++c) {
        const size_t n = f.chunks[c].points;
        const auto chunk =
            testing::compress_chunk(f.vlr, std::span<const uint8_t>(records).subspan(at * size, n * size));
        const auto original = f.chunk(c);
        ASSERT_EQ(chunk.size(), original.size()) << "chunk " << c;
        ASSERT_EQ(0, std::memcmp(chunk.data(), original.data(), chunk.size())) << "chunk " << c;
        at += n;
    }
}

TEST_P(LayeredFixture, ReencodingReproducesTheChunks) {
    const Fixture fx = GetParam();
    if (!fx.reencodes_exactly) GTEST_SKIP() << "written by an encoder that makes other choices";
    LazFile f;
    ASSERT_EQ("", testing::load_laz(tevo::testing::fixture(fx.path), f));
    expect_reencoding_reproduces_chunks(f);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LayeredFixture, ::testing::ValuesIn(kFixtures), fixture_name);

// Point format 10 (colour, near-infrared and wave packets), which laz-perf
// cannot read: decoding and re-encoding gives back the file's chunks.
TEST(LayeredFixtureFormat10, FullwaveRoundTripsUnchanged) {
    LazFile f;
    ASSERT_EQ("", testing::load_laz(tevo::testing::fixture("laspy/fullwave.laz"), f));
    ASSERT_EQ(f.format, 10);
    expect_reencoding_reproduces_chunks(f);
}

struct OracleCase {
    uint8_t format;
    uint16_t extra;
    friend void PrintTo(const OracleCase& c, std::ostream* os) {
        *os << "format " << int{c.format} << ", " << c.extra << " extra bytes";
    }
};

class LayeredOracle : public ::testing::TestWithParam<OracleCase> {};

// One chunk of generated points (channel switches, time sequences, odd return
// counts) decodes with laz-perf's chunk decoder to the same records.
TEST_P(LayeredOracle, OurChunkDecodesWithLazperf) {
    TEVO_REQUIRE_ORACLE();
    const auto [format, extra] = GetParam();
    const LazVlr vlr = testing::layered_vlr(format, extra);
    const size_t count = 3000;
    const auto records = testing::generate_records(format, extra, count, 555u + format);
    const auto chunk = testing::compress_chunk(vlr, records);
    const std::string dir =
        tevo::testing::scratch_dir("layered_oracle_" + std::to_string(format) + "_" + std::to_string(extra));
    testing::write_file(dir + "/chunk.bin", chunk);
    std::string err;
    ASSERT_EQ(0, testing::run_lazperf(
                     {"chunk", dir + "/chunk.bin", std::to_string(format), std::to_string(testing::record_size(vlr)),
                      std::to_string(count), dir + "/records.bin"},
                     err))
        << err;
    const auto decoded = testing::read_file(dir + "/records.bin");
    ASSERT_EQ(decoded.size(), records.size());
    const uint32_t size = testing::record_size(vlr);
    for (size_t i = 0; i < records.size(); i += size) {
        ASSERT_EQ(0, std::memcmp(decoded.data() + i, records.data() + i, size)) << "record " << i / size;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, LayeredOracle,
                         ::testing::Values(OracleCase{6, 0}, OracleCase{7, 0}, OracleCase{8, 0}, OracleCase{7, 3}),
                         [](const ::testing::TestParamInfo<OracleCase>& info) {
                             std::string n = "format_" + std::to_string(info.param.format);
                             if (info.param.extra) n += "_with_extra_bytes";
                             return n;
                         });

// Records written by other software, random field values among them (all
// flag bits, every scanner channel, classes above 31), compressed by us in one
// chunk (read back by laz-perf and by us) and in chunks of 5,000 (by us).
TEST(LayeredOracleFixtures, LasFixtureRecordsSurviveOurChunks) {
    TEVO_REQUIRE_ORACLE();
    const std::pair<const char*, uint8_t> files[] = {
        {"laz-perf/rand1_6.las", 6},
        {"laspy/simple1_4.las", 7},
        {"pdal/wontcompress3.las", 6},
    };
    for (const auto& [path, format] : files) {
        SCOPED_TRACE(path);
        std::vector<uint8_t> records;
        uint16_t len = 0;
        ASSERT_EQ("", testing::load_las_records(tevo::testing::fixture(path), records, len));
        const LazVlr vlr = testing::layered_vlr(format, static_cast<uint16_t>(len - (format == 6 ? 30 : 36)));
        ASSERT_EQ(testing::record_size(vlr), len);
        const size_t count = records.size() / len;
        for (size_t per_chunk : {count, size_t{5000}}) {
            std::vector<uint8_t> ours;
            auto dec = make_layered_decompressor(vlr);
            std::vector<uint8_t> theirs;
            const std::string dir = tevo::testing::scratch_dir("layered_las_" + sanitized(path));
            for (size_t at = 0; at < count; at += per_chunk) {
                const size_t n = std::min(per_chunk, count - at);
                const auto span = std::span<const uint8_t>(records).subspan(at * len, n * len);
                const auto chunk = testing::compress_chunk(vlr, span);
                (*dec)->reset(chunk);
                std::vector<uint8_t> rec(len);
                for (size_t i = 0; i < n; ++i) {
                    ASSERT_TRUE((*dec)->decompress(rec.data()));
                    ours.insert(ours.end(), rec.begin(), rec.end());
                }
                if (per_chunk != count) continue;
                testing::write_file(dir + "/chunk.bin", chunk);
                std::string err;
                ASSERT_EQ(0, testing::run_lazperf({"chunk", dir + "/chunk.bin", std::to_string(format),
                                                   std::to_string(len), std::to_string(n), dir + "/out.bin"},
                                                  err))
                    << err;
                const auto part = testing::read_file(dir + "/out.bin");
                theirs.insert(theirs.end(), part.begin(), part.end());
            }
            ASSERT_EQ(ours.size(), records.size());
            for (size_t i = 0; i < records.size(); i += len) {
                ASSERT_EQ(0, std::memcmp(ours.data() + i, records.data() + i, len)) << "ours, record " << i / len;
            }
            if (per_chunk != count) continue;
            ASSERT_EQ(theirs.size(), records.size());
            for (size_t i = 0; i < records.size(); i += len) {
                ASSERT_EQ(0, std::memcmp(theirs.data() + i, records.data() + i, len)) << "laz-perf, record " << i / len;
            }
        }
    }
}

}  // namespace
}  // namespace tevo::laz
