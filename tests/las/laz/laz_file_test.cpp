// LAZ point data of whole files: LazRecordWriter into a file, LazRecordReader
// from memory, missing and damaged chunk tables, corrupt chunks, and files we
// write read by the oracle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "layered_test_support.hpp"
#include "laz_test_files.hpp"
#include "support/oracle.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/common/io.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::laz {
namespace {

using files_testing::LasInfo;

constexpr uint64_t kPointDataOffset = 100;  // some header bytes in front

// Writes `records` as LAZ point data behind kPointDataOffset bytes of zeros;
// `ends` lists the record indices after which a variable chunk is ended.
std::vector<uint8_t> write_laz(const LazVlr& vlr, std::span<const uint8_t> records, const std::vector<size_t>& ends,
                               std::vector<ChunkTableEntry>* table = nullptr) {
    // One directory per test: ctest runs the tests in parallel processes.
    static int serial = 0;
    const std::string path =
        tevo::testing::scratch_dir(std::string("laz_file_") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name()) +
        "/points" + std::to_string(serial++) + ".bin";
    {
        auto out = io::FileWriter::create(path);
        EXPECT_TRUE(out.has_value());
        std::vector<uint8_t> header(kPointDataOffset, 0);
        EXPECT_TRUE(out->write(header.data(), header.size()).has_value());
        auto w = LazRecordWriter::create(*out, vlr);
        EXPECT_TRUE(w.has_value()) << w.error();
        const uint32_t size = w->record_size();
        size_t next_end = 0;
        for (size_t i = 0; i * size < records.size(); ++i) {
            EXPECT_TRUE(w->write(&records[i * size]).has_value());
            if (next_end < ends.size() && ends[next_end] == i) {
                EXPECT_TRUE(w->finish_chunk().has_value());
                ++next_end;
            }
        }
        EXPECT_TRUE(w->finish().has_value());
        if (table) *table = w->chunk_table();
        EXPECT_TRUE(out->close().has_value());
    }
    return files_testing::read_file(path);
}

// Where chunk `k` starts in a file from write_laz.
size_t chunk_offset(const std::vector<ChunkTableEntry>& table, size_t k) {
    size_t at = kPointDataOffset + 8;
    for (size_t i = 0; i < k; ++i) at += table[i].byte_count;
    return at;
}

// Reads `count` records; failed records are left as zeros and counted.
std::vector<uint8_t> read_laz(std::span<const uint8_t> file, const LazVlr& vlr, uint64_t count, size_t* errors,
                              std::vector<ChunkTableEntry>* table = nullptr) {
    auto r = LazRecordReader::create(file, kPointDataOffset, vlr, count);
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r) return {};
    if (table) *table = r->chunk_table();
    std::vector<uint8_t> out(count * vlr.record_size(), 0);
    *errors = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (!r->read(&out[i * vlr.record_size()])) ++*errors;
    }
    // Past the end every read fails.
    std::vector<uint8_t> extra(vlr.record_size());
    auto s = r->read(extra.data());
    EXPECT_FALSE(s.has_value());
    if (!s) {
        EXPECT_EQ(s.error(), kLazUnexpectedEnd);
    }
    return out;
}

TEST(LazFile, FixedAndVariableChunksRoundTrip) {
    struct Case {
        uint8_t format;
        uint16_t extra;
        uint32_t chunk_size;
        size_t count;
    };
    const Case cases[] = {
        {3, 0, 1000, 2500},                // last chunk short
        {1, 2, 500, 1000},                 // exact multiple
        {0, 0, 50000, 1},                  // a single point
        {2, 0, kVariableChunkSize, 3000},  // caller-ended chunks
        {3, 4, kVariableChunkSize, 1},
    };
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "format " << int(c.format) << " chunk " << c.chunk_size);
        LazVlr vlr = LazVlr::from_items(items_for_format(c.format, c.extra));
        vlr.chunk_size = c.chunk_size;
        const auto records = files_testing::generate_legacy_records(c.format, c.extra, c.count, 3);
        std::vector<size_t> ends;
        if (vlr.variable_chunks()) {
            for (size_t i = rng() % 700; i < c.count; i += 1 + rng() % 900) ends.push_back(i);
        }
        std::vector<ChunkTableEntry> written, read;
        const auto file = write_laz(vlr, records, ends, &written);
        size_t errors = 0;
        EXPECT_EQ(read_laz(file, vlr, c.count, &errors, &read), records);
        EXPECT_EQ(errors, 0u);
        EXPECT_EQ(read, written);
        uint64_t points = 0;
        for (const auto& e : written) points += e.point_count;
        EXPECT_EQ(points, c.count);
        if (!vlr.variable_chunks()) {
            EXPECT_EQ(written.size(), (c.count + c.chunk_size - 1) / c.chunk_size);
        }
        // The placeholder was patched with the table's position.
        const auto table_at = bytes::load<int64_t>(&file[kPointDataOffset]);
        uint64_t chunk_bytes = 0;
        for (const auto& e : written) chunk_bytes += e.byte_count;
        EXPECT_EQ(static_cast<uint64_t>(table_at), kPointDataOffset + 8 + chunk_bytes);
    }
}

TEST(LazFile, MissingOrDamagedChunkTables) {
    const auto with_offset = [](std::vector<uint8_t> f, int64_t v) {
        bytes::store<int64_t>(&f[kPointDataOffset], v);
        return f;
    };
    const size_t count = 2000;
    // Pointwise and layered chunks: without a table the reader finds each
    // fixed-size chunk behind the bytes the one before it used.
    for (const uint8_t format : {uint8_t{3}, uint8_t{7}}) {
        SCOPED_TRACE(::testing::Message() << "format " << int(format));
        LazVlr fixed = LazVlr::from_items(items_for_format(format, 0));
        fixed.chunk_size = 700;
        const auto records = format <= 5 ? files_testing::generate_legacy_records(format, 0, count, 8)
                                         : testing::generate_records(format, 0, count, 8);
        const auto fixed_file = write_laz(fixed, records, {});
        const auto table_at = bytes::load<int64_t>(&fixed_file[kPointDataOffset]);

        // -1 at the start and the real offset in the last 8 bytes, as written by
        // a writer that could not seek back.
        {
            auto f = with_offset(fixed_file, -1);
            bytes::append<int64_t>(f, table_at);
            size_t errors = 0;
            std::vector<ChunkTableEntry> table;
            EXPECT_EQ(read_laz(f, fixed, count, &errors, &table), records);
            EXPECT_EQ(errors, 0u);
            EXPECT_EQ(table.size(), 3u);
        }
        // No usable table: chunks of a fixed size are decoded one after another.
        struct Case {
            const char* what;
            std::vector<uint8_t> file;
        };
        auto zero_table = fixed_file;
        zero_table[table_at] = 7;  // table version 7
        auto zeroed_entries = fixed_file;
        std::fill(zeroed_entries.begin() + table_at + 8, zeroed_entries.end(), 0);
        auto zeroed_table = fixed_file;
        std::fill(zeroed_table.begin() + table_at, zeroed_table.end(), 0);
        auto one_entry_short = fixed_file;  // the lengths listed add up short of the table
        {
            auto entries = read_chunk_table(std::span(fixed_file).subspan(static_cast<size_t>(table_at)), false,
                                            fixed.chunk_size, count);
            ASSERT_TRUE(entries.has_value()) << entries.error();
            entries->back().byte_count -= 1;
            const auto table = write_chunk_table(*entries, false);
            one_entry_short.resize(static_cast<size_t>(table_at));
            one_entry_short.insert(one_entry_short.end(), table.begin(), table.end());
        }
        const Case cases[] = {
            {"interrupted writer (offset still -1)", with_offset(fixed_file, -1)},
            {"offset of the point data itself", with_offset(fixed_file, static_cast<int64_t>(kPointDataOffset))},
            {"offset past the end", with_offset(fixed_file, 1 << 30)},
            {"table of another version", zero_table},
            {"table cut off", std::vector<uint8_t>(fixed_file.begin(), fixed_file.begin() + table_at + 4)},
            {"table entries zeroed, its count kept", zeroed_entries},
            {"table zeroed (no chunks)", zeroed_table},
            {"table lengths one byte short of the chunks", one_entry_short},
        };
        for (const Case& c : cases) {
            size_t errors = 0;
            std::vector<ChunkTableEntry> table;
            EXPECT_EQ(read_laz(c.file, fixed, count, &errors, &table), records) << c.what;
            EXPECT_EQ(errors, 0u) << c.what;
            EXPECT_TRUE(table.empty()) << c.what;
        }
    }
    LazVlr variable = LazVlr::from_items(items_for_format(3, 0));
    variable.chunk_size = kVariableChunkSize;
    const auto variable_file = write_laz(variable, files_testing::generate_legacy_records(3, 0, count, 8), {299, 999});
    // Variable chunks cannot be found without their table.
    EXPECT_FALSE(
        LazRecordReader::create(with_offset(variable_file, -1), kPointDataOffset, variable, count).has_value());
    EXPECT_TRUE(LazRecordReader::create(variable_file, kPointDataOffset, variable, count).has_value());
}

TEST(LazFile, ACorruptChunkFailsItsRecordsAndReadingResumesAtTheNext) {
    LazVlr vlr = LazVlr::from_items(items_for_format(1, 0));
    vlr.chunk_size = 400;
    const size_t count = 1200;
    const auto records = files_testing::generate_legacy_records(1, 0, count, 21);
    std::vector<ChunkTableEntry> table;
    auto file = write_laz(vlr, records, {}, &table);
    // Cut the middle chunk's coded bytes to a few.
    const size_t second = kPointDataOffset + 8 + table[0].byte_count;
    for (size_t i = second + 28 + 4; i < second + table[1].byte_count; ++i) file[i] = 0xFF;
    size_t errors = 0;
    const auto got = read_laz(file, vlr, count, &errors);
    EXPECT_GT(errors, 0u);
    const size_t size = vlr.record_size();
    EXPECT_TRUE(std::equal(records.begin(), records.begin() + 400 * size, got.begin()));
    EXPECT_TRUE(std::equal(records.begin() + 800 * size, records.end(), got.begin() + 800 * size));
}

TEST(LazFile, RandomCorruptionsEndInErrorsWithoutCrashing) {
    // 1,000 damaged copies each of a pointwise (format 3, fixed chunks) and a
    // layered file (format 7, variable chunks; read in full and for the
    // coordinates only). Small chunks keep this quick
    // under the sanitizers while every copy still spans several chunks and
    // the chunk table.
    struct Case {
        uint8_t format;
        uint32_t chunk_size;
    };
    for (const Case c : {Case{3, 120}, Case{7, kVariableChunkSize}}) {
        SCOPED_TRACE(::testing::Message() << "format " << int(c.format));
        LazVlr vlr = LazVlr::from_items(items_for_format(c.format, 0));
        vlr.chunk_size = c.chunk_size;
        const size_t count = 450;
        const auto records = c.format <= 5 ? files_testing::generate_legacy_records(c.format, 0, count, 4)
                                           : testing::generate_records(c.format, 0, count, 4);
        const auto file =
            write_laz(vlr, records, vlr.variable_chunks() ? std::vector<size_t>{99, 250, 300} : std::vector<size_t>{});
        std::mt19937 rng(1234);
        std::vector<uint8_t> record(vlr.record_size());
        for (int trial = 0; trial < 1000; ++trial) {
            std::vector<uint8_t> bad = file;
            if (trial % 3 == 0) {
                bad.resize(kPointDataOffset + rng() % (bad.size() - kPointDataOffset));
            } else {
                for (int k = 0; k < 1 + trial % 7; ++k) {
                    bad[kPointDataOffset + rng() % (bad.size() - kPointDataOffset)] ^=
                        static_cast<uint8_t>(1 + rng() % 255);
                }
            }
            // A buffer of exactly the damaged length, so the sanitizer sees
            // any read past it.
            const std::vector<uint8_t> exact(bad.begin(), bad.end());
            // Layered chunks are read a second time decoding only the coordinates.
            for (const DecodeScope scope : {DecodeScope::AllFields, DecodeScope::CoordinatesOnly}) {
                if (scope == DecodeScope::CoordinatesOnly && c.format <= 5) continue;
                auto r = LazRecordReader::create(exact, kPointDataOffset, vlr, count, scope);
                if (!r) continue;
                for (uint64_t i = 0; i < count; ++i) (void)r->read(record.data());
                EXPECT_FALSE(r->read(record.data()).has_value());
            }
        }
    }
}

// Every record's outcome: its bytes, or "error: " and the error text.
std::vector<std::string> outcomes(LazRecordReader& r, uint64_t count) {
    std::vector<std::string> out;
    std::vector<uint8_t> record(r.record_size());
    for (uint64_t i = 0; i <= count; ++i) {  // one read past the end
        auto s = r.read(record.data());
        out.push_back(s ? std::string(record.begin(), record.end()) : "error: " + s.error());
    }
    return out;
}

std::string scratch_file(const std::string& name, std::span<const uint8_t> bytes) {
    const std::string path =
        tevo::testing::scratch_dir(std::string("laz_positional_") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name()) +
        "/" + name;
    files_testing::write_file(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return path;
}

TEST(LazFile, ChunkSizeZeroIsReadAsVariableChunks) {
    // Some writers mark variable chunks with chunk size 0 where we write
    // 0xFFFFFFFF; the table gives the point counts either way.
    for (const uint8_t format : {uint8_t{1}, uint8_t{7}}) {
        SCOPED_TRACE(::testing::Message() << "format " << int(format));
        LazVlr written_as = LazVlr::from_items(items_for_format(format, 0));
        written_as.chunk_size = kVariableChunkSize;
        const size_t count = 1500;
        const auto records = format <= 5 ? files_testing::generate_legacy_records(format, 0, count, 6)
                                         : testing::generate_records(format, 0, count, 6);
        std::vector<ChunkTableEntry> written;
        const auto file = write_laz(written_as, records, {99, 1099}, &written);
        LazVlr zero = written_as;
        zero.chunk_size = 0;
        EXPECT_TRUE(zero.variable_chunks());
        size_t errors = 0;
        std::vector<ChunkTableEntry> table;
        EXPECT_EQ(read_laz(file, zero, count, &errors, &table), records);
        EXPECT_EQ(errors, 0u);
        EXPECT_EQ(table, written);
        const std::string path = scratch_file("zero.laz", file);
        auto r = LazRecordReader::open(*io::PositionalFile::open(path), kPointDataOffset, zero, count, 3);
        ASSERT_TRUE(r.has_value()) << r.error();
        std::vector<uint8_t> got(count * zero.record_size());
        for (size_t i = 0; i < count; ++i) EXPECT_TRUE(r->read(&got[i * zero.record_size()]).has_value());
        EXPECT_EQ(got, records);
    }
    // Non-chunked data has no chunks: its chunk size 0 says nothing.
    LazVlr non_chunked = LazVlr::from_items(items_for_format(1, 0));
    non_chunked.compressor = kCompressorPointwise;
    non_chunked.chunk_size = 0;
    EXPECT_FALSE(non_chunked.variable_chunks());
}

TEST(LazFile, PositionedAndThreadedReadsGiveTheRecordsAndErrorsOfAMemoryRead) {
    LazVlr vlr = LazVlr::from_items(items_for_format(7, 0));
    vlr.chunk_size = 300;
    const size_t count = 2000;  // 7 chunks, the last short
    const auto records = testing::generate_records(7, 0, count, 5);
    std::vector<ChunkTableEntry> table;
    const auto file = write_laz(vlr, records, {}, &table);
    ASSERT_EQ(table.size(), 7u);
    const auto chunk_start = [&](size_t k) { return chunk_offset(table, k); };

    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        uint64_t count;  // records the header announces
        bool threads_used;
    };
    auto corrupt = file;  // the third chunk's coded bytes damaged after its first record
    for (size_t i = chunk_start(2) + vlr.record_size() + 12; i < chunk_start(3); ++i) corrupt[i] ^= 0x5A;
    auto no_table = file;
    bytes::store<int64_t>(&no_table[kPointDataOffset], -1);
    const Case cases[] = {
        {"intact", file, count, true},
        {"fewer records announced than stored", file, 1234, true},
        {"a corrupt chunk in the middle", corrupt, count, true},
        {"the table lists fewer points than announced", file, count + 50, true},
        {"a file cut inside the fifth chunk", std::vector<uint8_t>(file.begin(), file.begin() + chunk_start(4) + 40),
         count, false},  // the table is gone with the end of the file
        {"no chunk table: fixed chunks found one after another", no_table, count, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto memory = LazRecordReader::create(c.file, kPointDataOffset, vlr, c.count);
        ASSERT_TRUE(memory.has_value()) << memory.error();
        const auto expected = outcomes(*memory, c.count);
        const std::string path = scratch_file("in.laz", c.file);
        for (const unsigned threads : {1u, 3u, 0u}) {
            SCOPED_TRACE(::testing::Message() << "threads " << threads);
            auto positional = io::PositionalFile::open(path);
            ASSERT_TRUE(positional.has_value()) << positional.error();
            auto r = LazRecordReader::open(*positional, kPointDataOffset, vlr, c.count, threads);
            ASSERT_TRUE(r.has_value()) << r.error();
            const bool threaded = threads != 1 && usable_cpu_count() > 1 && c.threads_used;
            EXPECT_EQ(r->decode_threads() > 0, threaded);
            EXPECT_EQ(outcomes(*r, c.count), expected);
        }
    }
}

// Every record's outcome as a coordinate-only read sees it: its X, Y and Z
// bytes, or "error: " and the error text.
std::vector<std::string> coordinate_outcomes(LazRecordReader& r, uint64_t count) {
    std::vector<std::string> out;
    std::vector<uint8_t> record(r.record_size());
    for (uint64_t i = 0; i <= count; ++i) {  // one read past the end
        auto s = r.read(record.data());
        out.push_back(s ? std::string(record.begin(), record.begin() + 12) : "error: " + s.error());
    }
    return out;
}

// The coordinates of every record of `records`, as coordinate_outcomes gives
// them for an intact file.
std::vector<std::string> coordinates_of(std::span<const uint8_t> records, uint32_t size) {
    std::vector<std::string> out;
    for (size_t i = 0; i < records.size(); i += size) out.emplace_back(records.begin() + i, records.begin() + i + 12);
    out.push_back(std::string("error: ") + kLazUnexpectedEnd);
    return out;
}

TEST(LazFile, CoordinateOnlyReadsGiveTheCoordinatesOfEveryRecord) {
    // Channel switches, returns and GPS time jumps of the generated records
    // drive the X/Y and Z predictors through every context, over several
    // chunks and on several threads; formats 0-5 are decoded whole.
    struct Case {
        uint8_t format;
        uint16_t extra;
    };
    for (const Case c : {Case{6, 0}, Case{7, 0}, Case{8, 0}, Case{7, 3}, Case{10, 2}, Case{1, 0}}) {
        SCOPED_TRACE(::testing::Message() << "format " << int(c.format) << " extra " << c.extra);
        LazVlr vlr = LazVlr::from_items(items_for_format(c.format, c.extra));
        vlr.chunk_size = 300;
        const size_t count = 1000;  // 4 chunks, the last short
        const auto records = c.format <= 5 ? files_testing::generate_legacy_records(c.format, c.extra, count, 8)
                                           : testing::generate_records(c.format, c.extra, count, 8);
        const auto file = write_laz(vlr, records, {});
        const uint32_t size = vlr.record_size();
        auto memory = LazRecordReader::create(file, kPointDataOffset, vlr, count, DecodeScope::CoordinatesOnly);
        ASSERT_TRUE(memory.has_value()) << memory.error();
        if (c.format <= 5) {
            auto full = LazRecordReader::create(file, kPointDataOffset, vlr, count);
            ASSERT_TRUE(full.has_value()) << full.error();
            EXPECT_EQ(outcomes(*memory, count), outcomes(*full, count));
            continue;
        }
        EXPECT_EQ(coordinate_outcomes(*memory, count), coordinates_of(records, size));
        const std::string path = scratch_file("in.laz", file);
        for (const unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(::testing::Message() << "threads " << threads);
            auto r = LazRecordReader::open(*io::PositionalFile::open(path), kPointDataOffset, vlr, count, threads,
                                           DecodeScope::CoordinatesOnly);
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(coordinate_outcomes(*r, count), coordinates_of(records, size));
        }
    }
}

TEST(LazFile, CoordinateOnlyReadsStillCheckEveryLayerAgainstItsChunk) {
    // Format 7 with extra bytes: chunks hold the raw first record, the count,
    // 9 Point14, 1 RGB14 and 2 Byte14 layer sizes, then the layers.
    LazVlr vlr = LazVlr::from_items(items_for_format(7, 2));
    vlr.chunk_size = 300;
    const size_t count = 2000;  // 7 chunks, the last short
    const uint32_t size = vlr.record_size();
    const auto records = testing::generate_records(7, 2, count, 6);
    std::vector<ChunkTableEntry> table;
    const auto file = write_laz(vlr, records, {}, &table);
    ASSERT_EQ(table.size(), 7u);
    const auto chunk_start = [&](size_t k) { return chunk_offset(table, k); };
    constexpr size_t kLayers = 12;
    const auto size_at = [&](size_t chunk, size_t layer) { return chunk_start(chunk) + size + 4 + 4 * layer; };
    // Where a layer of a chunk starts, from the sizes of those before it.
    const auto layer_at = [&](const std::vector<uint8_t>& f, size_t chunk, size_t layer) {
        size_t at = size_at(chunk, kLayers);
        for (size_t i = 0; i < layer; ++i) at += bytes::load<uint32_t>(&f[size_at(chunk, i)]);
        return at;
    };

    enum Expect {
        kFailsAsFullRead,     // the same records fail, the others give their coordinates
        kIntact,              // every record gives its coordinates
        kOnlyThirdChunkHurt,  // the other chunks' records give their coordinates
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        Expect expect;
    };
    std::vector<Case> cases;
    cases.push_back({"a file cut inside the fifth chunk's skipped layers",
                     std::vector<uint8_t>(file.begin(), file.begin() + layer_at(file, 4, 10) + 3), kFailsAsFullRead});
    for (const size_t layer : {4u, 9u, 11u}) {  // intensity, RGB, the second extra byte
        auto f = file;
        bytes::store<uint32_t>(&f[size_at(2, layer)], bytes::load<uint32_t>(&f[size_at(2, layer)]) + 100000);
        cases.push_back({"a skipped layer of the third chunk runs past the chunk", std::move(f), kFailsAsFullRead});
    }
    // Damage confined to the skipped layers goes unnoticed: the coordinates
    // depend on nothing they carry.
    auto skipped = file;
    for (size_t i = layer_at(file, 2, 2); i < layer_at(file, 2, kLayers); ++i) skipped[i] ^= 0x5A;
    cases.push_back({"the third chunk's skipped layers damaged", std::move(skipped), kIntact});
    auto coordinates = file;
    for (size_t i = layer_at(file, 2, 0) + 6; i < layer_at(file, 2, 1); ++i) coordinates[i] ^= 0x5A;
    cases.push_back({"the third chunk's X/Y layer damaged", std::move(coordinates), kOnlyThirdChunkHurt});

    const std::string path_base = "in";
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = scratch_file(path_base + std::to_string(serial++) + ".laz", c.file);
        std::vector<std::string> full;  // a full read's outcomes, cut to the coordinates
        {
            auto r = LazRecordReader::create(c.file, kPointDataOffset, vlr, count);
            ASSERT_TRUE(r.has_value()) << r.error();
            for (std::string o : outcomes(*r, count)) full.push_back(o.starts_with("error: ") ? o : o.substr(0, 12));
        }
        for (const unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(::testing::Message() << "threads " << threads);
            auto r = LazRecordReader::open(*io::PositionalFile::open(path), kPointDataOffset, vlr, count, threads,
                                           DecodeScope::CoordinatesOnly);
            ASSERT_TRUE(r.has_value()) << r.error();
            const auto got = coordinate_outcomes(*r, count);
            const auto intact = coordinates_of(records, size);
            switch (c.expect) {
                case kFailsAsFullRead:
                    EXPECT_EQ(got, full);
                    EXPECT_NE(got, intact);
                    break;
                case kIntact: EXPECT_EQ(got, intact); break;
                case kOnlyThirdChunkHurt:
                    EXPECT_NE(got, intact);
                    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 600, intact.begin()));
                    EXPECT_TRUE(std::equal(got.begin() + 900, got.end(), intact.begin() + 900));
                    break;
            }
        }
    }
}

// `file` (from write_laz) with chunk `k`'s bytes and table entry edited, the
// chunk table written anew.
std::vector<uint8_t> with_chunk_edited(const std::vector<uint8_t>& file, std::vector<ChunkTableEntry> table,
                                       bool variable, size_t k,
                                       const std::function<void(std::vector<uint8_t>&)>& edit_chunk,
                                       const std::function<void(ChunkTableEntry&)>& edit_entry) {
    std::vector<uint8_t> out(file.begin(), file.begin() + kPointDataOffset + 8);
    for (size_t i = 0; i < table.size(); ++i) {
        const auto at = file.begin() + static_cast<ptrdiff_t>(chunk_offset(table, i));
        std::vector<uint8_t> chunk(at, at + static_cast<ptrdiff_t>(table[i].byte_count));
        if (i == k) edit_chunk(chunk);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    uint64_t edited = out.size() - kPointDataOffset - 8;
    for (size_t i = 0; i < table.size(); ++i)
        if (i != k) edited -= table[i].byte_count;
    table[k].byte_count = edited;
    edit_entry(table[k]);
    bytes::store<int64_t>(&out[kPointDataOffset], static_cast<int64_t>(out.size()));
    const auto coded = write_chunk_table(table, variable);
    out.insert(out.end(), coded.begin(), coded.end());
    return out;
}

TEST(LazFile, AChunkThatFailsAnyCheckGivesNoneOfItsRecords) {
    // LAZ carries no checksum: damage shows only records after it, when
    // the coder runs dry or ends off its bytes. Records decoded before that
    // are no better than the rest, so the whole chunk fails.
    constexpr size_t kCount = 1000;  // chunks of 300, 300, 300 and 100 records
    constexpr size_t kHurt = 1;
    // A format-7 chunk: the first record raw (36 bytes), the point count,
    // 10 layer sizes (9 of Point14, 1 of RGB14), the layers.
    constexpr size_t kSizesAt = 36 + 4;
    constexpr size_t kLayersAt = kSizesAt + 4 * 10;
    const auto nothing = [](ChunkTableEntry&) {};
    struct Case {
        const char* what;
        uint8_t format;
        std::function<void(std::vector<uint8_t>&)> edit_chunk;
        std::function<void(ChunkTableEntry&)> edit_entry;
    };
    const Case cases[] = {
        {"pointwise: a byte flipped three quarters into the chunk", 1,
         [](std::vector<uint8_t>& c) { c[c.size() * 3 / 4] ^= 0x10; }, nothing},
        {"pointwise: the chunk's last byte missing", 1, [](std::vector<uint8_t>& c) { c.pop_back(); }, nothing},
        {"pointwise: bytes behind the chunk's points", 1,
         [](std::vector<uint8_t>& c) {
             c.insert(c.end(), {0, 0, 0, 0});
         },
         nothing},
        {"layered: a byte flipped three quarters into the X/Y layer", 7,
         [](std::vector<uint8_t>& c) { c[kLayersAt + bytes::load<uint32_t>(&c[kSizesAt]) * 3 / 4] ^= 0x10; }, nothing},
        {"layered: an X/Y layer longer than its points need", 7,
         [](std::vector<uint8_t>& c) {
             const uint32_t xy = bytes::load<uint32_t>(&c[kSizesAt]);
             bytes::store<uint32_t>(&c[kSizesAt], xy + 4);
             c.insert(c.begin() + static_cast<ptrdiff_t>(kLayersAt + xy), {0, 0, 0, 0});
         },
         nothing},
        {"layered: the table counts one point less than the chunk", 7, [](std::vector<uint8_t>&) {},
         [](ChunkTableEntry& e) { --e.point_count; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LazVlr vlr = LazVlr::from_items(items_for_format(c.format, 0));
        vlr.chunk_size = kVariableChunkSize;  // the table carries every count
        const size_t size = vlr.record_size();
        ASSERT_EQ(size, c.format == 7 ? 36u : 28u);
        const auto records = c.format <= 5 ? files_testing::generate_legacy_records(c.format, 0, kCount, 12)
                                           : testing::generate_records(c.format, 0, kCount, 12);
        std::vector<ChunkTableEntry> table;
        const auto file = write_laz(vlr, records, {299, 599, 899}, &table);
        ASSERT_EQ(table.size(), 4u);
        const auto damaged = with_chunk_edited(file, table, true, kHurt, c.edit_chunk, c.edit_entry);

        // The hurt chunk stands for as many failed records as its entry
        // says; the file's other records follow, then errors to the end.
        ChunkTableEntry hurt = table[kHurt];
        c.edit_entry(hurt);
        std::vector<std::string> expected;
        for (size_t i = 0; i < kCount; ++i) {
            if (i / 300 == kHurt) {
                for (uint64_t k = 0; k < hurt.point_count; ++k) expected.push_back("error");
                i += 299;
                continue;
            }
            expected.emplace_back(records.begin() + i * size, records.begin() + (i + 1) * size);
        }
        expected.resize(kCount + 1, "error");
        const auto errors_as_one = [](std::vector<std::string> got) {
            for (auto& o : got)
                if (o.starts_with("error: ")) o = "error";
            return got;
        };
        auto memory = LazRecordReader::create(damaged, kPointDataOffset, vlr, kCount);
        ASSERT_TRUE(memory.has_value()) << memory.error();
        EXPECT_EQ(errors_as_one(outcomes(*memory, kCount)), expected);
        const std::string path = scratch_file("hurt.laz", damaged);
        for (const unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(::testing::Message() << "threads " << threads);
            auto r = LazRecordReader::open(*io::PositionalFile::open(path), kPointDataOffset, vlr, kCount, threads);
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(errors_as_one(outcomes(*r, kCount)), expected);
        }
    }
}

TEST(LazFile, AFileCutShortWhileItIsReadGivesErrorsNotAFault) {
    // A memory map would deliver SIGBUS for the pages past the new end.
    LazVlr vlr = LazVlr::from_items(items_for_format(7, 0));
    vlr.chunk_size = 100;  // more chunks than the threads decode ahead
    const size_t count = 2000;
    const auto records = testing::generate_records(7, 0, count, 9);
    const auto file = write_laz(vlr, records, {});
    const size_t size = vlr.record_size();
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        const std::string path = scratch_file("cut.laz", file);
        auto positional = io::PositionalFile::open(path);
        ASSERT_TRUE(positional.has_value());
        auto r = LazRecordReader::open(*positional, kPointDataOffset, vlr, count, threads);
        ASSERT_TRUE(r.has_value()) << r.error();
        std::vector<uint8_t> record(size);
        for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(r->read(record.data()).has_value());
        // Cut past the chunks the threads may be decoding now (two per
        // thread ahead of the reader): a read racing the cut can see the
        // cut page's tail zeroed yet full length, and decode wrong records.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(file.size() / 2)), 0);
        size_t good = 10, errors = 0;
        for (size_t i = 10; i < count; ++i) {
            if (r->read(record.data())) {
                EXPECT_TRUE(std::equal(record.begin(), record.end(), records.begin() + i * size)) << i;
                ++good;
            } else {
                ++errors;
            }
        }
        EXPECT_GT(errors, 0u);
        EXPECT_EQ(good + errors, count);
        EXPECT_EQ(r->read(record.data()).error(), kLazUnexpectedEnd);
    }
}

TEST(LazFile, WriterRefusesMisuse) {
    const std::string path = tevo::testing::scratch_dir("laz_writer_misuse") + "/x.bin";
    auto out = io::FileWriter::create(path);
    ASSERT_TRUE(out.has_value());
    LazVlr vlr = LazVlr::from_items(items_for_format(0, 0));
    vlr.chunk_size = 10;
    auto w = LazRecordWriter::create(*out, vlr);
    ASSERT_TRUE(w.has_value());
    const auto records = files_testing::generate_legacy_records(0, 0, 3, 1);
    ASSERT_TRUE(w->write(records.data()).has_value());
    // A fixed-size table has no point counts, so a short chunk in the middle
    // would shift every later chunk.
    EXPECT_FALSE(w->finish_chunk().has_value());
    EXPECT_TRUE(w->finish().has_value());
    EXPECT_FALSE(w->finish().has_value());
    EXPECT_FALSE(w->write(records.data()).has_value());

    LazVlr unknown = vlr;
    unknown.items = {{ItemType::Point10, 20, 1}};
    EXPECT_FALSE(LazRecordWriter::create(*out, unknown).has_value());
}

// A LAZ fixture's header and VLRs with our own LASzip record and point data.
std::vector<uint8_t> rewrite_fixture(const LasInfo& src, std::span<const uint8_t> records, uint32_t chunk_size,
                                     std::mt19937& rng) {
    const uint32_t base = LazVlr::from_items(items_for_format(src.format, 0)).record_size();
    LazVlr vlr = LazVlr::from_items(items_for_format(src.format, static_cast<uint16_t>(src.record_length - base)));
    vlr.chunk_size = chunk_size;
    std::vector<uint8_t> head(src.bytes.begin(), src.bytes.begin() + src.point_data_offset);
    // Replace the LASzip record's data in place (same item count, same length).
    const auto old_data = src.laz->serialize();
    const auto new_data = vlr.serialize();
    EXPECT_EQ(old_data.size(), new_data.size());
    auto at = std::search(head.begin(), head.end(), old_data.begin(), old_data.end());
    EXPECT_NE(at, head.end());
    std::copy(new_data.begin(), new_data.end(), at);

    const std::string path = tevo::testing::scratch_dir("laz_rewrite") + "/tmp.laz";
    {
        auto out = io::FileWriter::create(path);
        EXPECT_TRUE(out->write(head.data(), head.size()).has_value());
        auto w = LazRecordWriter::create(*out, vlr);
        EXPECT_TRUE(w.has_value());
        const uint32_t size = vlr.record_size();
        for (size_t i = 0; i * size < records.size(); ++i) {
            EXPECT_TRUE(w->write(&records[i * size]).has_value());
            if (vlr.variable_chunks() && rng() % 150 == 0) {
                EXPECT_TRUE(w->finish_chunk().has_value());
            }
        }
        EXPECT_TRUE(w->finish().has_value());
        EXPECT_TRUE(out->close().has_value());
    }
    return files_testing::read_file(path);
}

TEST(LazFileInterop, FilesWeWriteDecodeWithTheOracleToTheSourceDigest) {
    TEVO_REQUIRE_ORACLE();
    const std::string dir = tevo::testing::scratch_dir("laz_interop");
    std::mt19937 rng(77);
    // Digests as the oracle reports them for the sources (fixtures/MANIFEST.md);
    // fixed and variable chunks alternate over the formats.
    struct Case {
        const char* path;
        const char* digest;
        uint32_t chunk;
    };
    const Case cases[] = {
        {"laz-perf/point10.las.laz", "1065-01cd887bd7d42b16-51748406abad3702", 100},
        {"laz-perf/point-time.las.laz", "1065-c05da6ccb481fc4c-2c9ce4e6b8a279f6", kVariableChunkSize},
        {"laz-perf/point-color.las.laz", "1065-1c9e21432e93a25e-e71daec3eb442454", 333},
        {"laz-perf/point-color-time.las.laz", "1065-abd8f22bf9cf1147-bb2532311528344d", kVariableChunkSize},
        {"laz-perf/extrabytes.laz", "1065-3a992f1f4508c75a-d871b15ea139c420", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.path << " chunk " << c.chunk);
        LasInfo src;
        ASSERT_EQ(files_testing::load_las(tevo::testing::fixture(c.path), src), "");
        std::vector<uint8_t> records;
        ASSERT_EQ(files_testing::decode_all(src, records), "");
        const std::string out = dir + "/out.laz";
        files_testing::write_file(out, rewrite_fixture(src, records, c.chunk, rng));
        EXPECT_EQ(tevo::testing::oracle_digest(out), c.digest);
    }
}

}  // namespace
}  // namespace tevo::laz
