// CopcWriter: creation and header preparation, point placement, close.
#include "tevo/copc/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "copc_test_util.hpp"
#include "placement.hpp"
#include "support/full_disk.hpp"
#include "support/oracle.hpp"
#include "tevo/copc/compressor.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/crs/epsg.hpp"

namespace tevo::copc {
namespace {

using namespace tevo::copc::test;
namespace fs = std::filesystem;

// Byte offset where the LASzip record's data begins. It comes after the 375-byte header block,
// then the copc info record, then the LASzip record's own 54-byte header. The info record is a
// 54-byte record header plus the 160 data bytes that the info rewrite check scans. So the offset
// is 375 + 214 + 54 = 643. The format checks read the compressor fields relative to this offset.
constexpr size_t kLazVlrData = 375 + 214 + 54;  // data of the LASzip record

// Builds a path inside a scratch folder named after the test. The default name carries the
// required .copc.laz ending, so callers pass a name only when they want several outputs side by
// side or a wrong ending.
std::string out_path(const std::string& test, const std::string& name = "out.copc.laz") {
    return testing::scratch_dir("copc_writer_" + test) + "/" + name;
}

// The file as creation leaves it: a writer that never gets a point is
// released. (A writer made by create would remove its uncommitted file.)
std::vector<uint8_t> created_bytes(const std::string& path, las::Header h) {
    {
        // begin takes an already open file instead of a path. The surrounding block destroys the
        // writer before the file is read, so the bytes read below are what creation wrote.
        auto f = io::FileWriter::create(path);
        EXPECT_TRUE(f);
        auto w = CopcWriter::begin(std::move(*f), std::move(h), 0, 0);
        EXPECT_TRUE(w) << (w ? "" : describe_copc_error(w.error()));
    }
    return read_file(path);
}

// Writes the points and moves the file onto `path` whenever close completed
// it, also when write reports skipped points.
CopcStatus write_points(const std::string& path, las::Header h, std::vector<las::Point> points,
                        std::optional<int32_t> announced = std::nullopt) {
    auto w = CopcWriter::create(path, std::move(h));
    if (!w) return unexpected(w.error());
    // Without an explicit count, the announced number is the real one. Passing another count lets
    // a caller steer the writer between capacity and grid placement, which the announced count
    // decides.
    const int32_t n = announced.value_or(static_cast<int32_t>(points.size()));
    VectorSource src(std::move(points));
    auto written = w->write(src, n);
    // closed() is true once close has completed the file, even when write reports an error for
    // skipped points. Only then is there a finished staged file for commit to move onto `path`.
    if (w->closed())
        if (auto moved = w->commit(); !moved) return moved;
    // A failed commit is returned in place of write's status. Otherwise the caller sees write's
    // own result, so skipped-point errors can still be checked.
    return written;
}

// A writer on a file with its own node sizes.
CopcWriter begin_small(const std::string& path, las::Header h, int32_t min_size, int32_t max_size) {
    auto f = io::FileWriter::create(path);
    EXPECT_TRUE(f);
    // Node sizes other than the defaults make small point counts build deep trees and several
    // chunks.
    auto w = CopcWriter::begin(std::move(*f), std::move(h), min_size, max_size);
    EXPECT_TRUE(w) << (w ? "" : describe_copc_error(w.error()));
    return std::move(*w);
}

// Reduces records to their user id and record id, so expectations check which records the file
// holds and in what order, not their data.
std::vector<std::pair<std::string, uint16_t>> ids(const std::vector<las::Vlr>& vlrs) {
    std::vector<std::pair<std::string, uint16_t>> out;
    for (const auto& v : vlrs) out.emplace_back(v.user_id, v.record_id);
    return out;
}

// Builds a GeoTIFF key directory: the directory header (version 1, revision 1.0, two keys), then a
// GTModelType entry of 1, then a ProjectedCSType entry holding `projected_code`. Creation looks
// that code up to produce a WKT record.
std::vector<uint8_t> geotiff_keys(uint16_t projected_code) {
    std::vector<uint8_t> d;
    for (uint16_t v : std::initializer_list<uint16_t>{1, 1, 0, 2, /*GTModelType*/ 1024, 0, 1, 1,
                                                      /*ProjectedCSType*/ 3072, 0, 1, projected_code})
        bytes::append<uint16_t>(d, v);
    return d;
}

// ---------------------------------------------------------------------------
// Creation

TEST(CopcWriterCreate, AcceptsOnlyCopcLazNames) {
    // The ending is matched without regard to case, and a name with further dots before it is
    // accepted.
    for (const char* name : {"out.copc.laz", "OUT.COPC.LAZ", "a.b.copc.laz", "x.Copc.Laz"}) {
        const std::string path = out_path("names_ok", name);
        auto w = CopcWriter::create(path, make_header(6));
        ASSERT_TRUE(w) << name;
        // Creation puts a file on disk at once, under file_path(), before any point arrives.
        EXPECT_TRUE(fs::exists(w->file_path())) << name;
    }
    // Refused names: a wrong last or second-to-last extension, "copc" not set off by a dot, a name
    // that is nothing but the ending, and anything appended after it.
    for (const char* name : {"out.laz", "out.copc.las", "outcopc.laz", ".copc.laz", "copc.laz", "out.copc.laz.tmp"}) {
        const std::string path = out_path("names_bad", name);
        auto w = CopcWriter::create(path, make_header(6));
        ASSERT_FALSE(w) << name;
        EXPECT_EQ(describe_copc_error(w.error()), "The extension of the file to write does not match .copc.laz");
        // A refused name creates nothing at the path.
        EXPECT_FALSE(fs::exists(path)) << name;
    }
}

TEST(CopcWriterCreate, FailsWithTheSystemTextWhenTheFileCannotBeCreated) {
    // The parent folder does not exist. The error kind is Io, and its text is the system message
    // followed by the error number.
    auto w = CopcWriter::create(out_path("no_dir", "missing/out.copc.laz"), make_header(6));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, CopcErrorKind::Io);
    EXPECT_EQ(w.error().text, "No such file or directory (os error 2)");
}

// Whatever is at the output path (a file, or a link and the file it names)
// stays as it is until commit, which puts the finished file in its place
// without writing through the link.
TEST(CopcWriterCreate, WhatIsAtThePathStaysUntilCommitReplacesIt) {
    // The four things that can already sit at the output path. The links name `other`, whose bytes
    // must survive.
    enum class At { Nothing, File, SymbolicLink, HardLink };
    const std::vector<uint8_t> old(100000, 0xAA);
    for (At at : {At::Nothing, At::File, At::SymbolicLink, At::HardLink}) {
        SCOPED_TRACE(static_cast<int>(at));
        // One folder per case, so the name list taken below holds only what this case set up.
        const std::string dir = testing::scratch_dir("copc_writer_replace_" + std::to_string(static_cast<int>(at)));
        const std::string path = dir + "/out.copc.laz";
        const std::string other = dir + "/other.bin";
        write_file(other, old);
        if (at == At::File) write_file(path, old);
        if (at == At::SymbolicLink) fs::create_symlink(other, path);
        // A hard link shares its data with `other`, so writing into the path in place would change
        // `other` as well.
        if (at == At::HardLink) fs::create_hard_link(other, path);
        // Snapshot of the folder before creation. After commit, the staged name must no longer
        // appear in it.
        auto names = names_in(dir);

        las::Header h = make_header(6);
        auto w = CopcWriter::create(path, h);
        ASSERT_TRUE(w);
        VectorSource src(make_points(h.point_format, 100, h.bounds));
        ASSERT_TRUE(w->write(src, 100));
        // Complete, under a name of its own in the same folder.
        const fs::path staged = w->file_path();
        EXPECT_EQ(staged.parent_path(), fs::path(dir));
        EXPECT_TRUE(CopcReader::open(staged.string()));
        // symlink_status looks at the link itself rather than following it.
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), at != At::Nothing);
        if (at != At::Nothing) {
            // Until commit, the path still reads the old bytes, through the link where there is
            // one.
            EXPECT_TRUE(read_file(path) == old);
        }

        // Commit moves the staged file onto the path. Afterwards file_path() reports the final
        // name.
        ASSERT_TRUE(w->commit());
        EXPECT_EQ(w->file_path(), path);
        w->release();
        // The link itself is replaced by a regular file; its target is not overwritten.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        auto r = CopcReader::open(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header().number_of_points, 100u);
        // In every case the link target keeps its 100000 bytes of 0xAA.
        EXPECT_TRUE(read_file(other) == old);
        // Only the Nothing case gains a name. In the others the finished file takes the place of
        // what was there, and no staged name is left.
        if (at == At::Nothing) names.push_back("out.copc.laz");
        EXPECT_EQ(names_in(dir), names);
    }
}

// Every refusal of creation leaves the folder as it was: an earlier file of
// the output name keeps its bytes and nothing else appears.
TEST(CopcWriterCreate, ACreationThatFailsLeavesTheFolderAsItWas) {
    // A refused header together with the error kind it must produce.
    struct Case {
        const char* name;
        las::Header header;
        CopcErrorKind kind;
    };
    // The last argument of make_header leaves out the coordinate system records, so the records
    // set next are the only ones.
    las::Header unknown_epsg = make_header(6, 0, box(0, 0, 0, 100, 100, 50), false);
    // GeoTIFF keys with code 9999, which creation refuses as an unknown EPSG code.
    unknown_epsg.vlrs = {vlr("LASF_Projection", 34735, geotiff_keys(9999))};
    las::Header long_wkt = make_header(6, 0, box(0, 0, 0, 100, 100, 50), false);
    // 70000 bytes of WKT in an extended record cannot move into a regular record, whose length
    // field holds at most 65535.
    long_wkt.evlrs = {wkt_vlr(std::string(70000, 'W'))};
    const Case cases[] = {
        {"no coordinate system", make_header(6, 0, box(0, 0, 0, 100, 100, 50), false), CopcErrorKind::InvalidCrs},
        {"point format 0", make_header(0), CopcErrorKind::LasError},
        {"flat box", make_header(6, 0, box(0, 0, 5, 10, 4, 5)), CopcErrorKind::InvalidBounds},
        {"unknown EPSG code", unknown_epsg, CopcErrorKind::InvalidEPSGCode},
        {"WKT too long for a record", long_wkt, CopcErrorKind::LasError},
    };
    const std::vector<uint8_t> earlier(5000, 0x5A);
    for (const Case& c : cases) {
        // Each refusal runs once into an empty folder and once over an earlier file of the output
        // name.
        for (bool had_file : {false, true}) {
            const std::string dir = testing::scratch_dir("copc_writer_refused");
            const std::string path = dir + "/out.copc.laz";
            if (had_file) write_file(path, earlier);
            // Taken after the earlier file is written, so the comparison sees only what creation
            // adds or removes.
            const auto names = names_in(dir);
            auto w = CopcWriter::create(path, c.header);
            ASSERT_FALSE(w) << c.name;
            EXPECT_EQ(w.error().kind, c.kind) << c.name << ": " << describe_copc_error(w.error());
            EXPECT_EQ(names_in(dir), names) << c.name;
            if (had_file) {
                EXPECT_TRUE(read_file(path) == earlier) << c.name;
            }
        }
    }
}

TEST(CopcWriterCreate, TurnsTheInputFormatIntoACompressedExtendedOne) {
    // A 1.2 input format with its extra bytes, and the format byte, record length and LASzip items
    // expected in the output.
    struct Case {
        uint8_t format;
        uint16_t extra;
        uint8_t format_byte;
        uint16_t record_length;
        std::vector<std::pair<uint16_t, uint16_t>> items;  // type, size
    };
    // Record lengths follow from the items: 30 base bytes, 6 more for colour, 8 for colour with
    // NIR, plus the extra bytes. For example, format 7 with 3 extra bytes gives 30 + 6 + 3 = 39.
    // Formats 1 and 3 become 6 and 7, and the high bit of the format byte marks compression.
    const Case cases[] = {
        {1, 0, 0x86, 30, {{10, 30}}},
        {3, 0, 0x87, 36, {{10, 30}, {11, 6}}},
        {1, 2, 0x86, 32, {{10, 30}, {14, 2}}},
        {6, 0, 0x86, 30, {{10, 30}}},
        {7, 3, 0x87, 39, {{10, 30}, {11, 6}, {14, 3}}},
        {8, 0, 0x88, 38, {{10, 30}, {12, 8}}},
        {8, 5, 0x88, 43, {{10, 30}, {12, 8}, {14, 5}}},
    };
    for (const Case& c : cases) {
        las::Header in = make_header(c.format, c.extra);
        // The input states version 1.2. The output header states 1.4, at bytes 24 and 25.
        in.version = {1, 2};
        const auto bytes = created_bytes(out_path("formats"), in);
        SCOPED_TRACE(int(c.format));
        // Ensures every field read below, up to the first item entry, lies inside the file.
        ASSERT_GT(bytes.size(), kLazVlrData + 34);
        EXPECT_EQ(bytes[24], 1);
        EXPECT_EQ(bytes[25], 4);
        EXPECT_EQ(bytes[104], c.format_byte);
        EXPECT_EQ(at<uint16_t>(bytes, 105), c.record_length);
        // The LASzip record: layered chunked, LASzip 2.2.0, variable chunks.
        EXPECT_EQ(at<uint16_t>(bytes, 375 + 214 + 20), 34 + 6 * c.items.size());
        EXPECT_EQ(at<uint16_t>(bytes, kLazVlrData), 3);
        EXPECT_EQ(bytes[kLazVlrData + 4], 2);
        EXPECT_EQ(bytes[kLazVlrData + 5], 2);
        // A chunk size of all ones marks variable-size chunks. The two 64-bit fields after it are
        // both -1.
        EXPECT_EQ(at<uint32_t>(bytes, kLazVlrData + 12), 0xFFFFFFFFu);
        EXPECT_EQ(at<int64_t>(bytes, kLazVlrData + 16), -1);
        EXPECT_EQ(at<int64_t>(bytes, kLazVlrData + 24), -1);
        ASSERT_EQ(at<uint16_t>(bytes, kLazVlrData + 32), c.items.size());
        for (size_t i = 0; i < c.items.size(); ++i) {
            // Item entries start 34 bytes into the data and take 6 bytes each: type, size, and
            // version 3.
            const size_t p = kLazVlrData + 34 + 6 * i;
            EXPECT_EQ(at<uint16_t>(bytes, p), c.items[i].first);
            EXPECT_EQ(at<uint16_t>(bytes, p + 2), c.items[i].second);
            EXPECT_EQ(at<uint16_t>(bytes, p + 4), 3);
        }
    }
}

TEST(CopcWriterCreate, RefusesFormatsWithoutAnExtendedCounterpart) {
    // Accepted formats map 1 to 6 and 3 to 7, and keep 6 to 8. These six fail with a LAS error
    // that names the format number.
    for (uint8_t f : {0, 2, 4, 5, 9, 10}) {
        auto w = CopcWriter::create(out_path("bad_format"), make_header(f));
        ASSERT_FALSE(w) << int(f);
        EXPECT_EQ(w.error().kind, CopcErrorKind::LasError);
        EXPECT_EQ(describe_copc_error(w.error()), "invalid point format: point format " + std::to_string(f));
    }
}

TEST(CopcWriterCreate, WithoutAnyCoordinateSystemRecordFails) {
    for (uint8_t f : {6, 0}) {  // the CRS check comes before the format check
        auto w = CopcWriter::create(out_path("no_crs"), make_header(f, 0, box(0, 0, 0, 100, 100, 50), false));
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().kind, CopcErrorKind::InvalidCrs);
        EXPECT_EQ(describe_copc_error(w.error()), "The header does not contain any CRS VLRs");
    }
}

TEST(CopcWriterCreate, RefusesABoxWithAnAbnormalExtent) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = std::numeric_limits<double>::denorm_min();
    // A box and whether creation accepts it.
    struct Case {
        las::Bounds b;
        bool ok;
    };
    // Refused: zero extent in z or in x, a denormal extent in y, an infinite z maximum and a NaN x
    // minimum.
    const Case cases[] = {
        {box(0, 0, 5, 10, 4, 5), false},    {box(0, 0, 0, 0, 4, 5), false},
        {box(0, 0, 0, 10, tiny, 5), false}, {box(0, 0, 0, 10, 4, inf), false},
        {box(nan, 0, 0, 10, 4, 5), false},  {box(10, 0, 0, 0, 4, 5), true},  // max below min passes
    };
    for (const Case& c : cases) {
        auto w = CopcWriter::create(out_path("bounds"), make_header(6, 0, c.b));
        ASSERT_EQ(w.has_value(), c.ok) << debug_bounds(c.b);
        if (!c.ok) {
            EXPECT_EQ(w.error().kind, CopcErrorKind::InvalidBounds);
        }
    }
    // The message prints the whole box, with every coordinate written as a float.
    auto w = CopcWriter::create(out_path("bounds"), make_header(6, 0, box(0, 0, 5, 10, 4, 5)));
    EXPECT_EQ(describe_copc_error(w.error()),
              "the bounds in the passed in header is not normal: Bounds { min: Vector { x: 0.0, y: 0.0, z: 5.0 }, "
              "max: Vector { x: 10.0, y: 4.0, z: 5.0 } }");
}

TEST(CopcWriterCreate, NodeSizes) {
    // create uses default node sizes of 256 and 8192.
    auto w = CopcWriter::create(out_path("node_sizes"), make_header(6));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->min_node_size(), 256);
    EXPECT_EQ(w->max_node_size(), 8192);
    struct Case {
        int32_t min, max;
        bool ok;
    };
    // Refused: a minimum above the maximum, a minimum equal to it, and a minimum of 0 with a
    // maximum of 256. Accepted: -1 with 257, and 1 with 2.
    for (const Case c :
         {Case{9000, 0, false}, Case{100, 100, false}, Case{0, 256, false}, Case{-1, 257, true}, Case{1, 2, true}}) {
        auto f = io::FileWriter::create(out_path("node_sizes_begin"));
        ASSERT_TRUE(f);
        auto b = CopcWriter::begin(std::move(*f), make_header(6), c.min, c.max);
        ASSERT_EQ(b.has_value(), c.ok) << c.min << " " << c.max;
        if (!c.ok) {
            EXPECT_EQ(describe_copc_error(b.error()), "the set min or max sizes for point in node is invalid");
        }
    }
}

TEST(CopcWriterCreate, HeaderBlockAndLayout) {
    las::Header in = make_header(6);
    // Input encoding bits 0x1, 0x2, 0x4, 0x8 and 0x100. The output keeps 0x1 and 0x8, drops the
    // rest and adds 0x10, the flag for a WKT coordinate system.
    in.global_encoding = 0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0100;
    in.file_source_id = 77;
    in.guid[3] = 9;
    // Length of the WKT record's data, which shifts every offset behind it.
    const size_t w = kWkt.size();
    const std::string path = out_path("layout");
    ASSERT_TRUE(write_points(path, in, make_points(in.point_format, 10, in.bounds)));
    const auto bytes = read_file(path);
    // The file source id sits at byte 4, and the GUID starts at byte 8.
    EXPECT_EQ(at<uint16_t>(bytes, 4), 77);
    EXPECT_EQ(at<uint16_t>(bytes, 6), 0x0001 | 0x0008 | 0x0010);
    EXPECT_EQ(bytes[8 + 3], 9);
    // The 32-byte generating software field, padded with zeros.
    EXPECT_EQ(std::string(bytes.begin() + 58, bytes.begin() + 90),
              std::string("COPClib v0.5.0") + std::string(18, '\0'));
    EXPECT_EQ(at<uint16_t>(bytes, 90), 40);
    EXPECT_EQ(at<uint16_t>(bytes, 92), 2024);
    // Header size 375, then the offset to point data. It adds up as 375 header + 214 copc record +
    // 94 LASzip record (54 + 34 + 6 for one item) + 54 + w for the WKT record = 737 + w.
    EXPECT_EQ(at<uint16_t>(bytes, 94), 375);
    EXPECT_EQ(at<uint32_t>(bytes, 96), 737 + w);
    // Three records: copc, LASzip and WKT.
    EXPECT_EQ(at<uint32_t>(bytes, 100), 3u);
    // The 64-bit point count at byte 247.
    EXPECT_EQ(at<uint64_t>(bytes, 247), 10u);
    // The single chunk starts right behind the chunk-table offset.
    auto r = CopcReader::open(path);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->hierarchy().size(), 1u);
    // The chunk starts 8 bytes past the point data offset, at 737 + w + 8 = 745 + w. Those 8 bytes
    // hold the chunk table offset.
    EXPECT_EQ(r->hierarchy().begin()->second.offset, 745 + w);
    // The writer's own records come first and the WKT last.
    EXPECT_EQ(ids(r->header().vlrs), (std::vector<std::pair<std::string, uint16_t>>{
                                         {"copc", 1}, {"laszip encoded", 22204}, {"LASF_Projection", 2112}}));
}

TEST(CopcWriterCreate, InvalidCreationDateBecomesZero) {
    las::Header in = make_header(6);
    // 2023 has 365 days, so day 366 is out of range and both fields come out 0. The same day in
    // 2024 is kept.
    in.file_creation_day_of_year = 366;
    in.file_creation_year = 2023;  // not a leap year
    const auto bytes = created_bytes(out_path("date"), in);
    EXPECT_EQ(at<uint16_t>(bytes, 90), 0);
    EXPECT_EQ(at<uint16_t>(bytes, 92), 0);
    in.file_creation_year = 2024;
    const auto leap = created_bytes(out_path("date"), in);
    EXPECT_EQ(at<uint16_t>(leap, 90), 366);
}

TEST(CopcWriterCreate, RecordFilterKeepsDropsAndMovesRecords) {
    // Format 7 without the default coordinate system records, so only the records listed below are
    // given.
    las::Header in = make_header(7, 0, box(0, 0, 0, 100, 100, 50), false);
    in.vlrs = {vlr("copc", 1),
               vlr("COPC", 1000),
               vlr("LASF_Spec", 100),
               vlr("LASF_Spec", 4),
               vlr("LASF_Spec", 99),
               vlr("LASF_Spec", 65535),
               vlr("LASF_Spec", 354),
               vlr("lasf_spec", 355),
               vlr("LASzip encoded", 22204),
               vlr("LASF_Projection", 34735),
               vlr("LASF_Projection", 34736),
               vlr("LASF_Projection", 34737),
               wkt_vlr(),
               vlr("LASF_Projection", 1),
               vlr("other", 7, {9}, "kept as is")};
    // Extended records: a second WKT, a record too long for a regular one, and a copc record with
    // id 1000.
    in.evlrs = {wkt_vlr("GEOGCS[\"second\"]"), vlr("big", 5, std::vector<uint8_t>(70000, 4)), vlr("copc", 1000)};
    const std::string path = out_path("filter");
    ASSERT_TRUE(write_points(path, in, make_points(in.point_format, 20, in.bounds)));
    auto r = CopcReader::open(path);
    ASSERT_TRUE(r) << describe_copc_error(r.error());
    using Ids = std::vector<std::pair<std::string, uint16_t>>;
    // Kept, in input order: LASF_Spec 4 and 99, "lasf_spec" 355, LASF_Projection 1 and "other".
    // Dropped: the input's copc and COPC records, its LASzip record, GeoTIFF 34735 to 34737, and
    // LASF_Spec 100, 354 and 65535. The writer's records lead, the input WKT keeps its place, and
    // the extended WKT joins the end.
    EXPECT_EQ(ids(r->header().vlrs), (Ids{{"copc", 1},
                                          {"laszip encoded", 22204},
                                          {"LASF_Spec", 4},
                                          {"LASF_Spec", 99},
                                          {"lasf_spec", 355},
                                          {"LASF_Projection", 2112},
                                          {"LASF_Projection", 1},
                                          {"other", 7},
                                          {"LASF_Projection", 2112}}));
    // Only the copc record and the 70000-byte record stay extended; the second WKT has left them.
    EXPECT_EQ(ids(r->header().evlrs), (Ids{{"copc", 1000}, {"big", 5}}));
    // Index 7 is the "other" record, and its description is kept.
    EXPECT_EQ(r->header().vlrs[7].description, "kept as is");
    // Index 8 is the WKT moved out of the extended records, with its data unchanged.
    EXPECT_EQ(r->header().vlrs[8].data,
              (std::vector<uint8_t>{'G', 'E', 'O', 'G', 'C', 'S', '[', '"', 's', 'e', 'c', 'o', 'n', 'd', '"', ']'}));
    EXPECT_EQ(r->header().evlrs[1].data.size(), 70000u);
}

TEST(CopcWriterCreate, WktRecordIsCorrectedAndGeoTiffDropped) {
    las::Header in = make_header(6, 0, box(0, 0, 0, 100, 100, 50), false);
    const std::string vert =
        R"(VERT_CS["NAVD88 height",VERT_DATUM["North American Vertical Datum 1988",AUTHORITY["EPSG","5103"]]])";
    // A GeoTIFF record and a WKT record whose data ends in two NUL bytes.
    in.vlrs = {vlr("LASF_Projection", 34735, {1, 0, 1, 0, 0, 0, 0, 0}), wkt_vlr(vert + std::string(2, '\0'))};
    const std::string path = out_path("wkt_patch");
    ASSERT_TRUE(write_points(path, in, make_points(in.point_format, 5, in.bounds)));
    auto r = CopcReader::open(path);
    ASSERT_TRUE(r);
    // copc, LASzip and WKT remain; the GeoTIFF record is gone.
    ASSERT_EQ(r->header().vlrs.size(), 3u);
    const auto& data = r->header().vlrs[2].data;
    // The NULs are removed and a value is inserted after the vertical datum's name. The rest of
    // the text is unchanged.
    EXPECT_EQ(
        std::string(data.begin(), data.end()),
        R"(VERT_CS["NAVD88 height",VERT_DATUM["North American Vertical Datum 1988",2005,AUTHORITY["EPSG","5103"]]])");
}

TEST(CopcWriterCreate, GeoTiffOnlyInputGetsTheWktOfItsEpsgCode) {
    las::Header in = make_header(6, 0, box(0, 0, 0, 100, 100, 50), false);
    // Only GeoTIFF keys with code 32633, and no WKT record.
    in.vlrs = {vlr("LASF_Projection", 34735, geotiff_keys(32633))};
    const std::string path = out_path("geotiff");
    ASSERT_TRUE(write_points(path, in, make_points(in.point_format, 5, in.bounds)));
    auto r = CopcReader::open(path);
    ASSERT_TRUE(r);
    // The expected text comes from the same EPSG table the writer consults.
    const auto def = crs::epsg_definition(32633);
    ASSERT_TRUE(def);
    // The new WKT record comes last, with record id 2112 and an empty description. The GeoTIFF
    // record is dropped, which leaves three records.
    const las::Vlr& last = r->header().vlrs.back();
    EXPECT_EQ(last.user_id, "LASF_Projection");
    EXPECT_EQ(last.record_id, 2112);
    EXPECT_EQ(last.description, "");
    EXPECT_EQ(std::string(last.data.begin(), last.data.end()), def->wkt);
    EXPECT_EQ(r->header().vlrs.size(), 3u);
}

TEST(CopcWriterCreate, UnknownEpsgCodeFails) {
    las::Header in = make_header(6, 0, box(0, 0, 0, 100, 100, 50), false);
    in.vlrs = {vlr("LASF_Projection", 34735, geotiff_keys(9999))};
    auto w = CopcWriter::create(out_path("bad_epsg"), in);
    ASSERT_FALSE(w);
    // The debug form of the error carries the code that was looked up.
    EXPECT_EQ(debug_copc_error(w.error()), "InvalidEPSGCode(9999)");
}

TEST(CopcWriterCreate, WktEvlrTooLongForAVlrFails) {
    las::Header in = make_header(6, 0, box(0, 0, 0, 100, 100, 50), false);
    in.evlrs = {wkt_vlr(std::string(70000, 'W'))};
    auto w = CopcWriter::create(out_path("long_wkt"), in);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, CopcErrorKind::LasError);
    // The message names the data length.
    EXPECT_EQ(describe_copc_error(w.error()), "the vlr is too long: 70000");
}

// ---------------------------------------------------------------------------
// Placement

TEST(CopcWriterWrite, AnnouncedCountChoosesCapacityOrGrid) {
    struct Case {
        int32_t announced;
        int32_t root_count;
    };
    // Two points in the same root cell: the grid sends the second one down.
    for (const Case c : {Case{8447, 2}, Case{8448, 1}, Case{static_cast<int32_t>(3000000000u), 2}, Case{0, 2}}) {
        // The switch is at 8448 = 8192 + 256, the default maximum plus minimum node size. Below
        // it, placement goes by capacity and the root takes both points. This covers 8447, 0, and
        // 3000000000, which wraps to a negative int32. From 8448 on, the grid sends the second
        // point down.
        las::Header h = make_header(6);
        const las::Point p = make_point(h.point_format, 10, 10, 10, 1);
        auto w = CopcWriter::create(out_path("mode"), h);
        ASSERT_TRUE(w);
        VectorSource src({p, p});
        ASSERT_TRUE(w->write(src, c.announced));
        EXPECT_EQ(w->root().entry.point_count, c.root_count) << c.announced;
        // The header counts both points in either mode.
        EXPECT_EQ(w->header().number_of_points, 2u);
    }
}

TEST(CopcWriterWrite, SkippedPointsAreReportedAfterTheFileIsComplete) {
    const las::Format f6 = las::Format::for_number(6);
    const las::Point good = make_point(f6, 10, 10, 10, 1);
    las::Point no_gps = good;
    no_gps.gps_time.reset();
    las::Point extra = good;
    extra.extra_bytes = {1};
    // The root cube of the default box is (0, 0, -25) to (100, 100, 75).
    las::Point on_face = good;
    // On the cube faces x = 100 and z = -25, which still count as inside.
    on_face.x = 100;
    on_face.z = -25;
    las::Point beyond = good;
    // The next double above 100, just outside the cube.
    beyond.x = std::nextafter(100.0, 200.0);
    las::Point nan = good;
    nan.y = std::numeric_limits<double>::quiet_NaN();
    // The expected message prints the header's format, not the point's.
    const std::string attr =
        "The point attributes of a point in the iterator don't match the header: Format { has_gps_time: true, "
        "has_color: false, is_extended: true, has_waveform: false, has_nir: false, extra_bytes: 0, is_compressed: true "
        "}";
    const std::string outside = "A point in the iterator was not inside the bounds of the header";
    struct Case {
        std::vector<las::Point> points;
        std::string result;  // empty: success
        uint64_t placed;
    };
    // Skipped points do not stop the write: the rest are placed and one error is reported once the
    // file is complete. A format mismatch is reported over an outside point whatever their order,
    // as the first two cases show.
    const Case cases[] = {
        {{good, no_gps, good, beyond}, attr, 2},
        {{beyond, good, extra}, attr, 1},
        {{good, beyond, nan}, outside, 1},
        {{nan, good}, outside, 1},
        {{good, on_face}, "", 2},
    };
    for (const Case& c : cases) {
        const std::string path = out_path("skipped");
        auto r = write_points(path, make_header(6), c.points);
        if (c.result.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(describe_copc_error(r.error()), c.result);
        }
        // The file opens even when write failed, because write_points committed it once close had
        // completed.
        auto reader = CopcReader::open(path);
        ASSERT_TRUE(reader) << describe_copc_error(reader.error());
        // Only the points that were not skipped are counted.
        EXPECT_EQ(reader->header().number_of_points, c.placed);
    }
}

TEST(CopcWriterWrite, APlacementErrorStopsPullingButTheFileIsStillFinished) {
    // Stored coordinates must fit 32 bits: 50,000,000 / 0.01 does not.
    las::Header h = make_header(6, 0, box(0, 0, 0, 1e8, 1e8, 50));
    const las::Point good = make_point(h.point_format, 1, 1, 1, 1);
    const las::Point too_far = make_point(h.point_format, 5e7, 1, 1, 2);
    const std::string path = out_path("placement_error");
    auto w = CopcWriter::create(path, h);
    ASSERT_TRUE(w);
    VectorSource src({good, too_far, good, good});
    // An announced count of 4 is below the grid threshold, so points are placed one by one as they
    // are pulled.
    auto r = w->write(src, 4);
    ASSERT_FALSE(r);
    // The failure closes the writer at once, with the one good point.
    EXPECT_EQ(w.value().closed(), true);
    EXPECT_EQ(describe_copc_error(r.error()), "the transform `0.01 * x + 0` cannot be inversely applied to 5000000000");
    // Two pulls: the good point and the one that failed. The two points after it are never asked
    // for.
    EXPECT_EQ(src.pulls, 2u);
    ASSERT_TRUE(w->commit());
    w->release();
    auto reader = CopcReader::open(path);
    ASSERT_TRUE(reader) << describe_copc_error(reader.error());
    EXPECT_EQ(reader->header().number_of_points, 1u);
    // The header box keeps its input extent and is not shrunk to the single point.
    EXPECT_EQ(reader->header().bounds.max.x, 1e8);
}

TEST(CopcWriterWrite, RunningOutOfMemoryIsAnErrorNotAnAbort) {
    // A source whose third pull cannot get memory, as a buffer in front of
    // the writer or the writer's own node buffers might fail.
    class Exhausted : public PointSource {
    public:
        explicit Exhausted(las::Point p) : p_(std::move(p)) {}
        bool next(las::Point& out) override {
            // The third pull throws.
            if (++pulls_ > 2) throw std::bad_alloc();
            out = p_;
            return true;
        }

    private:
        las::Point p_;
        int pulls_ = 0;
    };
    las::Header h = make_header(6);
    const std::string path = out_path("out_of_memory");
    {
        auto w = CopcWriter::create(path, h);
        ASSERT_TRUE(w);
        Exhausted src(make_point(h.point_format, 5, 5, 5, 1));
        // 10000 is below 8448, so points go by capacity. The bad_alloc thrown inside write comes
        // back as an Io error.
        auto r = w->write(src, 10000);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CopcErrorKind::Io);
        EXPECT_EQ(describe_copc_error(r.error()), "memory allocation failed: the points do not fit in memory");
        // Write closed the file with what it had, so commit succeeds.
        ASSERT_TRUE(w->commit());
    }
    auto reader = CopcReader::open(path);
    ASSERT_TRUE(reader);
    // The two points pulled before the failure.
    EXPECT_EQ(reader->header().number_of_points, 2u);
}

TEST(CopcWriterWrite, NoPointsGivesEmptyCopcFileAndReleaseStillEndsNormally) {
    const std::string path = out_path("empty");
    auto w = CopcWriter::create(path, make_header(6));
    ASSERT_TRUE(w);
    VectorSource src({});
    // With no points, write fails and, unlike with skipped points, does not close the writer.
    auto r = w->write(src, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(describe_copc_error(r.error()), "There are no points added to this file");
    EXPECT_FALSE(w->closed());
    // With nothing closed, there is nothing to commit.
    EXPECT_FALSE(w->commit());
    w->release();
    // A second release is accepted.
    w->release();
    // Release removes the staged file and leaves the folder empty.
    EXPECT_TRUE(names_in(fs::path(path).parent_path().string()).empty());
}

TEST(CopcWriterWrite, AClosedWriterTakesNoMorePoints) {
    las::Header h = make_header(6);
    auto w = CopcWriter::create(out_path("closed"), h);
    ASSERT_TRUE(w);
    VectorSource first(make_points(h.point_format, 3, h.bounds));
    ASSERT_TRUE(w->write(first, 3));
    // Write closes the writer once the source runs dry.
    EXPECT_TRUE(w->closed());
    VectorSource second(make_points(h.point_format, 3, h.bounds));
    auto r = w->write(second, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(describe_copc_error(r.error()), "This writer has already been closed");
    // The closed writer refuses before pulling anything.
    EXPECT_EQ(second.pulls, 0u);
    // Close on a closed writer fails as well.
    EXPECT_EQ(debug_copc_error(w->close().error()), "ClosedWriter");
}

TEST(CopcWriterWrite, GpsRangeCoversThePlacedPoints) {
    for (const std::vector<double>& times :
         {std::vector<double>{5, 3, 1}, std::vector<double>{5, 1}, std::vector<double>{2}}) {
        las::Header h = make_header(6);
        std::vector<las::Point> pts;
        for (double t : times) {
            pts.push_back(make_point(h.point_format, 10, 10, 10, 1));
            pts.back().gps_time = t;
        }
        auto w = CopcWriter::create(out_path("gps"), h);
        VectorSource src(pts);
        ASSERT_TRUE(w->write(src, static_cast<int32_t>(pts.size())));
        // info() can be read on the writer right after write.
        EXPECT_EQ(w->info().gpstime_minimum, *std::min_element(times.begin(), times.end()));
        EXPECT_EQ(w->info().gpstime_maximum, times.front());
    }
}

// Times that are not finite take no part in the range, and with no finite
// time at all the range is 0, 0: the start values would stay, minimum above
// maximum. Both placements: point by point (a few points) and in batches
// (an announced count in grid mode).
TEST(CopcWriterWrite, GpsRangeHoldsOnlyFiniteTimes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> times;  // given to the points in turn
        double min, max;
    };
    // Infinities are left out like NaN. So {inf, -inf, 3} gives 3 to 3, and a list with no finite
    // time gives 0, 0.
    const Case cases[] = {
        {{nan}, 0, 0},
        {{nan, 4, nan, -2}, -2, 4},
        {{inf, -inf, 3}, 3, 3},
        {{inf, -inf, nan}, 0, 0},
    };
    las::Header h = make_header(6);
    for (const Case& c : cases) {
        // 7 points go one by one by capacity. 9000 reaches 8448 and takes the grid path in
        // batches.
        for (size_t n : {size_t{7}, size_t{9000}}) {
            SCOPED_TRACE(::testing::Message() << c.times.size() << " times, " << n << " points");
            auto pts = make_points(h.point_format, n, h.bounds, 3);
            // The times repeat through the points in order.
            for (size_t i = 0; i < pts.size(); ++i) pts[i].gps_time = c.times[i % c.times.size()];
            const std::string path = out_path("gps_finite");
            {
                auto w = CopcWriter::create(path, h);
                ASSERT_TRUE(w);
                VectorSource src(pts);
                ASSERT_TRUE(w->write(src, static_cast<int32_t>(n)));
                ASSERT_TRUE(w->commit());
            }
            auto r = CopcReader::open(path);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->info().gpstime_minimum, c.min);
            EXPECT_EQ(r->info().gpstime_maximum, c.max);
        }
    }
}

TEST(CopcWriterCapacity, AFullNodeIsWrittenAtOnceAndLaterPointsGoDeeper) {
    las::Header h = make_header(6);
    const std::string path = out_path("capacity");
    auto w = CopcWriter::create(path, h);
    ASSERT_TRUE(w);
    const las::Point p = make_point(h.point_format, 60, 60, 30, 1);  // inside child 7
    // 8191 points stay buffered, and no chunk is written yet.
    for (int i = 0; i < 8191; ++i) ASSERT_TRUE(w->place_point_by_capacity(p));
    EXPECT_TRUE(w->entries().empty());
    // The 8192nd point fills the root, which is compressed and written at once as the first chunk.
    ASSERT_TRUE(w->place_point_by_capacity(p));
    ASSERT_EQ(w->entries().size(), 1u);
    const Entry& e = w->entries()[0];
    EXPECT_EQ(e.key, VoxelKey::root());
    EXPECT_EQ(e.point_count, 8192);
    // The chunk starts behind the header, the copc record, the LASzip record (94 bytes), the WKT
    // record and the 8-byte chunk table offset. This is the same 745 + w as in the layout check.
    EXPECT_EQ(e.offset, 375u + 214 + 94 + 54 + kWkt.size() + 8);
    EXPECT_GT(e.byte_size, 0);
    // The root's buffer is freed once it is written.
    EXPECT_EQ(w->buffered_bytes(VoxelKey::root()), 0u);

    // The full root takes no more points. It gains all eight children, and the point goes to child
    // 7.
    ASSERT_TRUE(w->place_point_by_capacity(p));
    ASSERT_EQ(w->root().children.size(), 8u);
    EXPECT_EQ(w->root().children[7].entry.point_count, 1);
    // A point in the low corner only: the highest-index child holding it.
    ASSERT_TRUE(w->place_point_by_capacity(make_point(h.point_format, 10, 10, 0, 2)));
    EXPECT_EQ(w->root().children[0].entry.point_count, 1);
    // On the shared face of all eight children: child 7 is examined first.
    ASSERT_TRUE(w->place_point_by_capacity(make_point(h.point_format, 50, 50, 25, 3)));
    EXPECT_EQ(w->root().children[7].entry.point_count, 2);
    // The root's count stays at 8192.
    EXPECT_EQ(w->root().entry.point_count, 8192);
}

TEST(CopcWriterCapacity, RootIsTheFirstChunkOfA8447PointFile) {
    las::Header h = make_header(7);
    const std::string path = out_path("capacity_8447");
    auto w = CopcWriter::create(path, h);
    ASSERT_TRUE(w);
    VectorSource src(make_points(h.point_format, 8447, h.bounds));
    // 8447 is one below the threshold, so placement goes by capacity.
    ASSERT_TRUE(w->write(src, 8447));
    ASSERT_GE(w->entries().size(), 2u);
    EXPECT_EQ(w->entries()[0].key, VoxelKey::root());
    // The root fills first and becomes the first chunk. The remaining 8447 - 8192 = 255 points go
    // to level-1 nodes.
    EXPECT_EQ(w->entries()[0].point_count, 8192);
    int64_t rest = 0;
    for (size_t i = 1; i < w->entries().size(); ++i) {
        EXPECT_EQ(w->entries()[i].key.level, 1);
        // Chunks follow each other with no gap: each starts where the previous one ends.
        EXPECT_EQ(w->entries()[i].offset,
                  w->entries()[i - 1].offset + static_cast<uint64_t>(w->entries()[i - 1].byte_size));
        rest += w->entries()[i].point_count;
    }
    EXPECT_EQ(rest, 255);
}

TEST(CopcWriterCapacity, PointsOnTheFacesOfTheHeaderBoxFindANodeOnEveryLevel) {
    // The box's z extent is the largest, so its extreme z lies on the root's
    // top face; the cubes below the root must reach that face too.
    const las::Bounds b = box(-495.48, -305.22, -271.67, -434.05, 119.25, 224.88);
    las::Header h = make_header(6, 0, b);
    const std::string path = out_path("faces");
    {
        // Node sizes 1 and 4 force many levels for 40 points.
        CopcWriter w = begin_small(path, h, 1, 4);
        std::vector<las::Point> pts;
        for (uint32_t i = 0; i < 40; ++i) {
            // x alternates between minimum and maximum, and y is the minimum for every third
            // index. All the points lie at the maximum z.
            pts.push_back(make_point(h.point_format, i % 2 ? b.max.x : b.min.x, i % 3 ? b.max.y : b.min.y, b.max.z, i));
        }
        VectorSource src(pts);
        // An announced count of 0 means placement by capacity.
        auto r = w.write(src, 0);
        ASSERT_TRUE(r) << describe_copc_error(r.error());
    }
    auto r = CopcReader::open(path);
    ASSERT_TRUE(r);
    // All 40 points found a node, and none were skipped as outside.
    EXPECT_EQ(r->header().number_of_points, 40u);
}

TEST(CopcWriterGrid, OnePointPerCellAndLevelThenTheLastCandidate) {
    las::Header h = make_header(6);
    auto w = CopcWriter::create(out_path("grid"), h);
    ASSERT_TRUE(w);
    const las::Point p = make_point(h.point_format, 10, 10, 10, 1);
    // Maximum depth 2, with the same point placed four times.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(w->place_point_by_grid(p, 2));
    const OctreeNode& root = w->root();
    // The first point takes the root's cell, the second the level-1 cell and the third the level-2
    // cell. The fourth finds every cell taken and goes to the last candidate, the level-2 node,
    // which so holds 2.
    EXPECT_EQ(root.entry.point_count, 1);
    ASSERT_EQ(root.children.size(), 8u);
    const OctreeNode& l1 = root.children[0];
    EXPECT_EQ(l1.entry.point_count, 1);
    ASSERT_EQ(l1.children.size(), 8u);
    // z = 10 lies in the upper half of child 0 (z from -25 to 25).
    const OctreeNode& l2 = l1.children[4];
    // Child index 4 carries the z step, so the key is level 2, x 0, y 0, z 1.
    EXPECT_EQ(l2.entry.key, (VoxelKey{2, 0, 0, 1}));
    EXPECT_EQ(l2.entry.point_count, 2);
    EXPECT_TRUE(l2.children.empty());
    // Three cells are taken, one per level.
    EXPECT_EQ(w->occupied_cell_count(), 3u);
    // Nothing reaches the file before close.
    EXPECT_TRUE(w->entries().empty());
    // Two buffered format 6 records of 30 bytes each.
    EXPECT_EQ(w->buffered_bytes(VoxelKey{2, 0, 0, 1}), 60u);
    // The header counts placed points while they are still only buffered.
    EXPECT_EQ(w->header().number_of_points, 4u);
}

TEST(CopcWriterGrid, AFacePointCollectsEveryCubeThatHoldsIt) {
    las::Header h = make_header(6);
    auto w = CopcWriter::create(out_path("grid_face"), h);
    ASSERT_TRUE(w);
    const las::Point centre = make_point(h.point_format, 50, 50, 25, 1);
    // Maximum depth 1, so the root and its eight children are the candidates.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->place_point_by_grid(centre, 1));
    EXPECT_EQ(w->root().entry.point_count, 1);
    // Candidates: root, then the children from index 7 down; the cell of the
    // centre at level 1 is one cell, so child 7 takes the second point and the
    // last candidate (child 0) the third.
    EXPECT_EQ(w->root().children[7].entry.point_count, 1);
    EXPECT_EQ(w->root().children[0].entry.point_count, 1);
}

// Grid placement as a plain model: every cube of every level down to
// max_depth that holds the point, in depth-first order with the higher child
// first, and a set of taken cells. The writer walks a single chain where it
// can and keeps the cells in bitmaps where they crowd; the node each point
// lands in must be the same.
struct GridModel {
    // The writer's root cube and info, which grid_cell_key needs to compute cells.
    Bounds root;
    CopcInfo info;
    // Taken cells, keyed by level and position together.
    std::set<uint64_t> cells;
    // Points per node, keyed by level, x, y and z.
    std::map<std::tuple<int32_t, int32_t, int32_t, int32_t>, int32_t> counts;

    // Collects candidates depth first. A cube that does not hold the point is pruned with its
    // subtree. Children are pushed 0 to 7, so 7 is popped and visited first.
    void place(const las::Point& p, uint64_t max_depth) {
        std::vector<VoxelKey> candidates;
        std::vector<VoxelKey> stack{VoxelKey::root()};
        while (!stack.empty()) {
            const VoxelKey k = stack.back();
            stack.pop_back();
            if (!contains(k.bounds(root), p.x, p.y, p.z)) continue;
            candidates.push_back(k);
            if (static_cast<uint64_t>(k.level) < max_depth)
                for (const VoxelKey& c : k.children()) stack.push_back(c);
        }
        ASSERT_FALSE(candidates.empty());
        // The last candidate is the fallback when every candidate's cell is already taken.
        VoxelKey chosen = candidates.back();
        for (const VoxelKey& k : candidates)
            if (cells.insert(grid_cell_key(static_cast<uint32_t>(k.level), info, p.x, p.y, p.z)).second) {
                chosen = k;
                break;
            }
        counts[{chosen.level, chosen.x, chosen.y, chosen.z}] += 1;
    }
};

// Gathers the counts of non-empty nodes in the same key form as GridModel, so the two maps compare
// directly.
void collect_counts(const OctreeNode& node, std::map<std::tuple<int32_t, int32_t, int32_t, int32_t>, int32_t>& out) {
    std::vector<const OctreeNode*> stack{&node};
    while (!stack.empty()) {
        const OctreeNode* n = stack.back();
        stack.pop_back();
        // Empty nodes are left out, as the model never records them.
        if (n->entry.point_count > 0)
            out[{n->entry.key.level, n->entry.key.x, n->entry.key.y, n->entry.key.z}] = n->entry.point_count;
        for (const OctreeNode& c : n->children) stack.push_back(&c);
    }
}

TEST(CopcWriterGrid, EveryPointLandsWhereThePlainSearchPutsIt) {
    las::Header h = make_header(6);
    auto w = CopcWriter::create(out_path("grid_model"), h);
    ASSERT_TRUE(w);
    constexpr uint64_t kDepth = 6;
    // A spread-out part, a crowded corner whose deep levels fill up, and
    // points on the faces of cubes of every level, where several branches
    // hold a point.
    std::vector<las::Point> points = make_points(h.point_format, 10000, h.bounds, 3);
    // 60000 points packed into a box of 0.7 by 0.7 by 0.35 near the low corner.
    const auto crowd = make_points(h.point_format, 60000, box(10, 10, 10, 10.7, 10.7, 10.35), 4);
    points.insert(points.end(), crowd.begin(), crowd.end());
    uint32_t seed = 0;
    // Most of these values lie on planes between cubes of some level, where several branches hold
    // the point.
    for (double x : {0.0, 12.5, 25.0, 50.0, 62.5, 100.0})
        for (double y : {3.0, 37.5, 50.0, 100.0})
            for (double z : {-25.0, 0.0, 25.0, 31.25, 40.0})
                for (int repeat = 0; repeat < 9; ++repeat)  // past every level: the last candidate
                    points.push_back(make_point(h.point_format, x, y, z, seed++));
    // Face points scattered through the stream rather than all at the end.
    std::mt19937_64 rng(5);
    // A fixed seed, so a failure reproduces.
    std::shuffle(points.begin(), points.end(), rng);

    // The model uses the writer's own root cube and info, so both compute the same cells.
    GridModel model{w->root().bounds, w->info(), {}, {}};
    for (const las::Point& p : points) {
        ASSERT_TRUE(w->place_point_by_grid(p, kDepth));
        model.place(p, kDepth);
    }
    std::map<std::tuple<int32_t, int32_t, int32_t, int32_t>, int32_t> counts;
    collect_counts(w->root(), counts);
    // Every node holds exactly the count the model predicts, and no other node holds points.
    EXPECT_TRUE(counts == model.counts);
    // The number of taken cells must match as well.
    EXPECT_EQ(w->occupied_cell_count(), model.cells.size());
}

TEST(CopcWriterGrid, SurplusPointsArePlacedByCapacity) {
    // With sizes 1 and 4, grid placement starts at 5 announced points. Announcing 5 of 6 leaves
    // one surplus point, placed by capacity, which joins the root (its capacity of 4 is not
    // reached), giving 2. Announcing all 6 leaves the root with its one grid point.
    for (const auto& [announced, root_count] : {std::pair{5, 2}, std::pair{6, 1}}) {
        las::Header h = make_header(6);
        CopcWriter w = begin_small(out_path("surplus"), h, 1, 4);  // grid from 5 points on
        const las::Point p = make_point(h.point_format, 10, 10, 10, 1);
        VectorSource src(std::vector<las::Point>(6, p));
        ASSERT_TRUE(w.write(src, announced));
        EXPECT_EQ(w.root().entry.point_count, root_count) << announced;
    }
}

// ---------------------------------------------------------------------------
// Close

TEST(CopcWriterClose, ThreeChunksChunkTableAndHierarchy) {
    las::Header h = make_header(6);
    const std::string path = out_path("three_chunks");
    {
        // Nine identical points by capacity with sizes 1 and 4: the root takes 4, a child 4 and a
        // grandchild 1, which gives three chunks.
        CopcWriter w = begin_small(path, h, 1, 4);
        VectorSource src(std::vector<las::Point>(9, make_point(h.point_format, 60, 60, 30, 1)));
        ASSERT_TRUE(w.write(src, 0));
        ASSERT_EQ(w.entries().size(), 3u);
    }
    const auto bytes = read_file(path);
    // The point data offset. Its first 8 bytes hold the chunk table offset.
    const uint32_t point_data = at<uint32_t>(bytes, 96);
    const uint64_t table = static_cast<uint64_t>(at<int64_t>(bytes, point_data));
    auto r = CopcReader::open(path);
    ASSERT_TRUE(r);
    uint64_t end_of_chunks = 0;
    // The table must sit right after the last chunk.
    for (const auto& [key, e] : r->hierarchy())
        end_of_chunks = std::max(end_of_chunks, e.offset + static_cast<uint64_t>(e.byte_size));
    EXPECT_EQ(table, end_of_chunks);
    // Chunk table version 0, then a count of three entries.
    EXPECT_EQ(at<uint32_t>(bytes, table), 0u);
    EXPECT_EQ(at<uint32_t>(bytes, table + 4), 3u);
    // Byte 235 holds the start of the first extended record, and byte 243 holds how many there
    // are.
    const uint64_t evlr = at<uint64_t>(bytes, 235);
    EXPECT_GT(evlr, table + 8);
    EXPECT_EQ(at<uint32_t>(bytes, 243), 1u);
    // The user id follows two reserved bytes, the record id 1000 sits at 18 and the 64-bit length
    // at 20.
    EXPECT_EQ(std::string(bytes.begin() + evlr + 2, bytes.begin() + evlr + 6), "copc");
    EXPECT_EQ(at<uint16_t>(bytes, evlr + 18), 1000);
    // 96 bytes: three hierarchy entries of 32 bytes each.
    EXPECT_EQ(at<uint64_t>(bytes, evlr + 20), 96u);
    // The hierarchy data starts right after the 60-byte extended record header, and the file ends
    // with it.
    EXPECT_EQ(r->info().root_hier_offset, evlr + 60);
    EXPECT_EQ(r->info().root_hier_size, 96u);
    EXPECT_EQ(bytes.size(), evlr + 60 + 96);
}

// Close compresses the buffered nodes on several threads within a window of
// record bytes ahead of the stream; the file must not depend on either, and every chunk must sit where its entry and
// the chunk table say. Announcing fewer points than come makes the surplus fill
// nodes by capacity, so chunks written during placement precede close's.
TEST(CopcWriterClose, TheFileIsTheSameForAnyThreadCountAndWindow) {
    struct Case {
        unsigned threads;
        size_t window_bytes;
    };
    // 0 threads is accepted. A window of 1 lets only one node run ahead of the stream at a time.
    const Case cases[] = {
        {1, kCloseWindowBytes},
        {4, kCloseWindowBytes},
        {0, kCloseWindowBytes},
        {3, 1},     // one node at a time
        {8, 5000},  // a few nodes ahead of the stream, more threads than that
    };
    las::Header h = make_header(7);
    // 3000 points with sizes 16 and 64 give many nodes.
    const auto points = make_points(h.point_format, 3000, h.bounds, 7);
    std::vector<uint8_t> reference;
    for (const Case& c : cases) {
        const std::string path = out_path("threads", "t" + std::to_string(c.threads) + ".copc.laz");
        {
            CopcWriter w = begin_small(path, h, 16, 64);
            w.set_compression_threads(c.threads, c.window_bytes);
            VectorSource src(points);
            // 2500 are announced, so the 500 surplus points fill nodes by capacity during write.
            ASSERT_TRUE(w.write(src, 2500));
            ASSERT_GT(w.entries().size(), 10u);
        }
        const auto bytes = read_file(path);
        // The first case's file becomes the reference, checked once by reading every point back.
        if (reference.empty()) {
            reference = bytes;
            auto r = CopcReader::open(path);
            ASSERT_TRUE(r);
            auto it = r->query_points(LodSelection::all(), BoundsSelection::all());
            ASSERT_TRUE(it);
            las::Point p;
            size_t n = 0;
            for (;;) {
                auto more = it->next(p);
                ASSERT_TRUE(more);
                if (!*more) break;
                ++n;
            }
            EXPECT_EQ(n, points.size());
        } else {
            // Every other case must give the same bytes.
            EXPECT_TRUE(bytes == reference) << "threads " << c.threads << ", window " << c.window_bytes;
        }
    }
}

// Write places the announced points in batches on several threads; the file
// must be the one that placing them one by one gives, whatever the thread
// count. The points span several batches and hold many on the faces between
// nodes (which take the general search), some with the wrong attributes or
// outside the cube (skipped), and a surplus beyond the announced count
// (placed by capacity).
TEST(CopcWriterWrite, BatchPlacementGivesTheFileOfPlacingOneByOne) {
    las::Header h = make_header(7);
    std::vector<las::Point> spread = make_points(h.point_format, 40000, h.bounds, 5);
    for (size_t i = 0; i < spread.size(); i += 3) {
        // Onto the planes between nodes of levels 1 to 4 (the cube is 0 to 100).
        double& v = i % 2 ? spread[i].x : spread[i].z;
        // Multiples of 6.25, one sixteenth of the 100-wide cube. Alternate points move in x or in
        // z, and every ninth also moves in y onto multiples of 12.5.
        v = std::round(v / 6.25) * 6.25;
        if (i % 9 == 0) spread[i].y = std::round(spread[i].y / 12.5) * 12.5;
    }
    // Runs of one position: the last ones find every cell they may take taken.
    for (size_t i = 3; i + 12 < spread.size(); i += 300)
        for (size_t k = i + 1; k < i + 12; ++k) {
            // Runs of twelve equal positions, one every 300 points.
            spread[k].x = spread[i].x;
            spread[k].y = spread[i].y;
            spread[k].z = spread[i].z;
        }
    // Every 997th point from the 5th loses its GPS time and so fails the format check.
    for (size_t i = 5; i < spread.size(); i += 997) spread[i].gps_time.reset();
    // Every 1999th point from the 7th lies outside the cube at x = 150.
    for (size_t i = 7; i < spread.size(); i += 1999) spread[i].x = 150;
    // Crowded into a box of 2 around a node corner: the cells of the top
    // levels are all taken within the first batch, and later batches ask for
    // none there.
    std::vector<las::Point> crowded = make_points(h.point_format, 40000, h.bounds, 11);
    for (las::Point& p : crowded) {
        // 49 + fmod(v, 2) keeps each coordinate within 49 to 51.
        p.x = 49 + std::fmod(p.x, 2.0);
        p.y = 49 + std::fmod(p.y, 2.0);
        p.z = 49 + std::fmod(p.z, 2.0);
    }
    // Every seventh point sits on the plane x = 50.
    for (size_t i = 0; i < crowded.size(); i += 7) crowded[i].x = 50;

    for (const auto& [name, points] : {std::pair{"spread", &spread}, std::pair{"crowded", &crowded}}) {
        // 500 points beyond the announced count go by capacity.
        const int32_t announced = static_cast<int32_t>(points->size()) - 500;
        // The depth for grid placement, which must reach level 4 so that the 6.25 planes fall
        // between nodes.
        const uint64_t max_depth = grid_max_depth(announced, 64);
        ASSERT_GE(max_depth, 4u);

        const std::string one_path = out_path("batches", std::string(name) + "_one_by_one.copc.laz");
        // Set when any point is skipped; write must then fail.
        bool all_placed = true;
        {
            CopcWriter w = begin_small(one_path, h, 16, 64);
            for (size_t i = 0; i < points->size(); ++i) {
                const las::Point& p = (*points)[i];
                // The reference is built by hand. Skipped points are passed over but still count
                // in the index, so grid or capacity is chosen by position in the stream.
                if (!w.header().point_matches_format(p) || !contains(w.root().bounds, p.x, p.y, p.z)) {
                    all_placed = false;
                    continue;
                }
                ASSERT_TRUE(i < size_t(announced) ? w.place_point_by_grid(p, max_depth) : w.place_point_by_capacity(p));
            }
            ASSERT_TRUE(w.close());
        }
        const auto reference = read_file(one_path);
        for (unsigned threads : {1u, 3u, 8u}) {
            const std::string path =
                out_path("batches", std::string(name) + "_t" + std::to_string(threads) + ".copc.laz");
            {
                CopcWriter w = begin_small(path, h, 16, 64);
                w.set_compression_threads(threads);
                VectorSource src(*points);
                auto r = w.write(src, announced);
                // Write fails with InvalidPoint exactly when the reference skipped a point.
                EXPECT_EQ(bool(r), all_placed) << name;
                if (!r) {
                    EXPECT_EQ(r.error().kind, CopcErrorKind::InvalidPoint) << describe_copc_error(r.error());
                }
            }
            // Byte-identical to the one-by-one file for every thread count.
            EXPECT_TRUE(read_file(path) == reference) << name << ", " << threads << " threads";
        }
    }
}

// Points stored as records of `header`: handed over as stored when the
// writer takes records, decoded otherwise; counts each way.
class StoredRecords final : public PointSource {
public:
    StoredRecords(las::Header header, const std::vector<las::Point>& points)
        : header_(std::move(header)), len_(header_.point_format.len()), records_(points.size() * len_) {
        for (size_t i = 0; i < points.size(); ++i) EXPECT_TRUE(header_.encode_record(points[i], record(i)));
    }
    // What the records hold, as points.
    std::vector<las::Point> decoded() {
        // The record count follows from the buffer size.
        std::vector<las::Point> out(records_.size() / len_);
        for (size_t i = 0; i < out.size(); ++i) header_.decode_record(record(i), out[i]);
        return out;
    }
    // Exposes the header the records were encoded with. The cases below show records taken as
    // stored only when its format and transforms match the writer's.
    const las::Header* record_header() const override { return &header_; }
    // Both kinds of pull advance the same position, so each record goes out once, in one form or
    // the other.
    bool next(las::Point& out) override {
        if (at_ * len_ >= records_.size()) return false;
        header_.decode_record(record(at_++), out);
        ++points_pulled;
        return true;
    }
    bool next_record(uint8_t* out) override {
        if (at_ * len_ >= records_.size()) return false;
        // A raw copy of one record of len_ bytes.
        std::memcpy(out, record(at_++), len_);
        ++records_pulled;
        return true;
    }
    size_t points_pulled = 0;
    size_t records_pulled = 0;

private:
    // Pointer to the i-th record in the flat buffer.
    uint8_t* record(size_t i) { return records_.data() + i * len_; }

    las::Header header_;
    size_t len_;
    std::vector<uint8_t> records_;
    size_t at_ = 0;
};

// Records taken as stored give the file their points give, face points,
// points outside the cube and the surplus beyond the announced count
// included; records of another layout or other transforms go as points.
TEST(CopcWriterWrite, StoredRecordsGiveTheFileOfTheirPoints) {
    struct Case {
        const char* name;
        uint8_t format;
        uint16_t extra_bytes;
        uint8_t source_format;
        las::Transform source_x;
        bool taken_as_stored;
    };
    // The writer turns format 1 into 6, so the source's format 1 records differ in layout. A
    // different scale or offset changes the stored integers.
    const Case cases[] = {
        {"format 6", 6, 0, 6, {0.01, 0}, true},
        {"format 7, extra bytes", 7, 3, 7, {0.01, 0}, true},
        {"format 8", 8, 0, 8, {0.01, 0}, true},
        {"format 1, written as 6", 1, 0, 1, {0.01, 0}, false},
        {"records of another scale", 7, 0, 7, {0.005, 0}, false},
        {"records of another offset", 7, 0, 7, {0.01, 1}, false},
    };
    for (const Case& c : cases) {
        const las::Header h = make_header(c.format, c.extra_bytes);
        las::Header source_header = make_header(c.source_format, c.extra_bytes);
        // Only the x transform differs from the writer's header.
        source_header.transforms.x = c.source_x;
        std::vector<las::Point> points = make_points(h.point_format, 20000, h.bounds, 3);
        // Every fifth z is moved onto a 6.25 plane, and every 1999th point from the seventh lies
        // outside at x = 150.
        for (size_t i = 0; i < points.size(); i += 5) points[i].z = std::round(points[i].z / 6.25) * 6.25;
        for (size_t i = 7; i < points.size(); i += 1999) points[i].x = 150;
        StoredRecords stored(source_header, points);
        // The reference gets the points as the records hold them, after the source's quantization,
        // so both writes see the same values.
        const std::vector<las::Point> held = stored.decoded();
        // 300 points beyond the announced count go by capacity.
        const int32_t announced = static_cast<int32_t>(points.size()) - 300;

        // Writes one file and returns write's outcome text together with the file's bytes.
        auto write = [&](const std::string& name, PointSource& source) {
            const std::string path = out_path("stored_records", name);
            std::string outcome;
            {
                CopcWriter w = begin_small(path, h, 16, 64);
                w.set_compression_threads(3);
                auto r = w.write(source, announced);
                outcome = r ? "ok" : describe_copc_error(r.error());
            }
            return std::pair{outcome, read_file(path)};
        };
        VectorSource as_points(held);
        const auto reference = write("points.copc.laz", as_points);
        const auto got = write("records.copc.laz", stored);
        EXPECT_EQ(got.first, reference.first) << c.name;
        EXPECT_TRUE(got.second == reference.second) << c.name;
        // Records are pulled raw exactly when layout and transforms match.
        EXPECT_EQ(stored.records_pulled > 0, c.taken_as_stored) << c.name;
        EXPECT_GT(stored.points_pulled, 0u) << c.name;  // the surplus
    }
}

// A point whose coordinates the header's transforms cannot hold ends the
// write there: the points before it are in the file, as one by one.
TEST(CopcWriterWrite, BatchPlacementStopsAtAPointItCannotEncode) {
    las::Header h = make_header(6);
    h.transforms.x = {1e-8, 0};  // x beyond 21.47 does not fit 32 bits
    std::vector<las::Point> points = make_points(h.point_format, 20000, h.bounds, 9);
    // fmod keeps every x below 20, inside what the transform can hold.
    for (las::Point& p : points) p.x = std::fmod(p.x, 20.0);
    // One point at x = 60, in the middle of the stream, which cannot be encoded.
    points[15000].x = 60;
    const int32_t announced = static_cast<int32_t>(points.size());

    const std::string one_path = out_path("unencodable", "one_by_one.copc.laz");
    std::string one_error;
    {
        CopcWriter w = begin_small(one_path, h, 16, 64);
        for (const las::Point& p : points) {
            // The reference places one by one by grid until the first failure, then closes with
            // what was placed.
            auto r = w.place_point_by_grid(p, grid_max_depth(announced, 64));
            if (!r) {
                one_error = describe_copc_error(r.error());
                break;
            }
        }
        ASSERT_TRUE(w.close());
    }
    ASSERT_FALSE(one_error.empty());
    const auto reference = read_file(one_path);
    const std::string path = out_path("unencodable", "batches.copc.laz");
    {
        CopcWriter w = begin_small(path, h, 16, 64);
        // Four threads place in batches, so the bad point can fall in the middle of a batch.
        w.set_compression_threads(4);
        VectorSource src(points);
        auto r = w.write(src, announced);
        ASSERT_FALSE(r);
        // Same error text and same file: no point after the bad one is placed, even within its
        // batch.
        EXPECT_EQ(describe_copc_error(r.error()), one_error);
    }
    EXPECT_TRUE(read_file(path) == reference);
}

TEST(CopcWriterClose, InfoRecordIsRewrittenInPlaceAndNothingElseMoves) {
    las::Header h = make_header(6, 0, box(0, 0, 0, 147, 10, 10));  // halfsize 73.5
    // An extended record of the input, which must survive behind the hierarchy.
    h.evlrs = {vlr("kept", 3, {1, 2, 3, 4})};
    // Created under another name, so the finished file below does not overwrite it.
    const auto before = created_bytes(out_path("info_rewrite", "a.copc.laz"), h);
    const std::string path = out_path("info_rewrite");
    std::vector<las::Point> pts = make_points(h.point_format, 50, h.bounds);
    // These two times become the GPS range.
    pts[0].gps_time = -7.5;
    pts[1].gps_time = 99999.0;
    ASSERT_TRUE(write_points(path, h, pts));
    const auto after = read_file(path);
    const uint32_t point_data = at<uint32_t>(after, 96);
    // Close must not move the point data.
    ASSERT_EQ(at<uint32_t>(before, 96), point_data);
    // Header block fields that close does not touch, the COPC info record
    // header, and every VLR behind it, byte for byte.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 96, after.begin()));
    // The copc record's 54-byte header at byte 375.
    EXPECT_TRUE(std::equal(before.begin() + 375, before.begin() + 429, after.begin() + 375));
    // The LASzip and WKT records, from byte 589 on.
    EXPECT_TRUE(std::equal(before.begin() + 589, before.begin() + point_data, after.begin() + 589));
    const size_t info = 375 + 54;
    // The centre x of 0..147 and the halfsize, 147 / 2, are both 73.5.
    EXPECT_EQ(at<double>(after, info), 73.5);
    EXPECT_EQ(at<double>(after, info + 24), 73.5);
    EXPECT_EQ(at<double>(after, info + 32), 1.0);
    // The GPS range, followed by 88 bytes that stay zero.
    EXPECT_EQ(at<double>(after, info + 56), -7.5);
    EXPECT_EQ(at<double>(after, info + 64), 99999.0);
    for (size_t i = info + 72; i < info + 160; ++i) ASSERT_EQ(after[i], 0) << i;
    // Two extended records: the hierarchy, then the kept input record, equal to the input's.
    EXPECT_EQ(at<uint32_t>(after, 243), 2u);
    auto r = CopcReader::open(path);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header().evlrs.size(), 2u);
    EXPECT_EQ(r->header().evlrs[1], h.evlrs[0]);
}

TEST(CopcWriterClose, HeaderBoxGrowsWithThePointsAndStaysInsideTheRootCube) {
    las::Header h = make_header(6);
    // Both x values lie just inside the box. z 60 lies above the box maximum of 50 but inside the
    // root cube, which spans z -25 to 75.
    std::vector<las::Point> pts = {make_point(h.point_format, 0.003, 50, 60, 1),
                                   make_point(h.point_format, 99.994, 50, 10, 2)};
    const std::string path = out_path("box");
    ASSERT_TRUE(write_points(path, h, pts));
    const auto bytes = read_file(path);
    // Max x stays 100 because the header box does not shrink to the points. Min x is at 187, max z
    // at 211 and min z at 219.
    EXPECT_EQ(at<double>(bytes, 179), 100.0);  // max x: the input box
    EXPECT_EQ(at<double>(bytes, 187), 0.0);    // min x
    EXPECT_EQ(at<double>(bytes, 211), 60.0);   // max z grown by a point
    EXPECT_EQ(at<double>(bytes, 219), 0.0);
    // Counts per return, 64 bits each, from byte 255.
    EXPECT_EQ(at<uint64_t>(bytes, 255), 0u);      // return 1
    EXPECT_EQ(at<uint64_t>(bytes, 255 + 8), 1u);  // returns 2 and 3
    EXPECT_EQ(at<uint64_t>(bytes, 255 + 16), 1u);

    // Off-grid coordinates outside the input box widen it to exactly those
    // coordinates: widening to whole grid steps could push a face out of the
    // root cube.
    las::Header wide = make_header(6, 0, box(1, 1, 1, 90, 90, 40));  // root cube z: -24 to 65
    ASSERT_TRUE(write_points(
        path, wide,
        {make_point(wide.point_format, 45, 45, 0.503, 1), make_point(wide.point_format, 45, 45, 50.004, 2)}));
    const auto b2 = read_file(path);
    // The z minimum and maximum become exactly the two coordinates.
    EXPECT_DOUBLE_EQ(at<double>(b2, 219), 0.503);
    EXPECT_DOUBLE_EQ(at<double>(b2, 211), 50.004);
}

// A box to enclose besides the header's: points outside the header's box but
// inside it are kept, and the header's box grows only to those points. A box
// that is not finite is passed over.
TEST(CopcWriterClose, TheRootCubeAlsoHoldsTheBoxToEnclose) {
    const las::Header h = make_header(6);  // 0..100, 0..100, 0..50
    // The second point lies outside the header box.
    const std::vector<las::Point> pts = {make_point(h.point_format, 50, 50, 25, 1),
                                         make_point(h.point_format, 150, -20, 60, 2)};
    struct Case {
        const char* name;
        std::optional<las::Bounds> enclose;
        uint64_t kept;
    };
    // Without a box to enclose, the outside point is skipped and write fails. A box holding it
    // keeps the point and widens the header box to x 150, y -20 and z 60. An infinite box is
    // ignored.
    const Case cases[] = {
        {"none", std::nullopt, 1},
        {"holding the point", box(-50, -50, -50, 200, 200, 200), 2},
        {"not finite", box(-50, -50, -50, INFINITY, 200, 200), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = out_path("enclose");
        auto w = CopcWriter::create(path, h, c.enclose);
        ASSERT_TRUE(w);
        VectorSource src(pts);
        auto written = w->write(src, 2);
        // write succeeds only when no point is skipped.
        EXPECT_EQ(written.has_value(), c.kept == 2);
        // Commit works in every case, since close completed.
        ASSERT_TRUE(w->commit());
        auto r = CopcReader::open(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header().number_of_points, c.kept);
        const las::Bounds expected = c.kept == 2 ? box(0, -20, 0, 150, 100, 60) : h.bounds;
        EXPECT_EQ(r->header().bounds, expected);
    }
}

// A disk that fills up while close writes the nodes (a file-size limit in a
// child process): close fails, and no later close, not even once the space
// is there again, may complete the file around the chunks that were lost.
// Nothing is left in the folder.
TEST(CopcWriterClose, AFailedCloseLeavesNothingALaterCloseCouldComplete) {
    const std::string dir = testing::scratch_dir("copc_writer_close_fails");
    las::Header h = make_header(6);
    const auto points = make_points(h.point_format, 20000, h.bounds, 4);
    // The child process runs with a 64 KiB file size limit.
    const auto run = testing::run_with_file_size_limit(64 << 10, [&](std::string& message) {
        auto w = CopcWriter::create(dir + "/out.copc.laz", h);
        // Setup failures return 20, kept apart from the checked outcomes.
        if (!w) return 20;
        VectorSource src(points);
        // 20000 announced points take grid placement, so nodes are written during close, where the
        // limit is hit.
        auto r = w->write(src, static_cast<int32_t>(points.size()));
        if (r || r.error().kind != CopcErrorKind::Io) return 1;
        message = describe_copc_error(r.error());
        // Raises the soft limit to the hard one, so space is available again.
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return 20;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 20;
        // A second close returns the same error instead of completing the file.
        auto again = w->close();
        if (again || !(again.error() == r.error())) return 2;
        VectorSource more(points);
        // Write pulls nothing from a writer whose close failed.
        if (w->write(more, 10) || more.pulls != 0) return 3;
        if (w->commit()) return 4;
        w->release();
        // Release must leave the folder empty.
        return names_in(dir).empty() ? 0 : 5;
    });
    EXPECT_EQ(run.exit_code, 0) << "1: the first close did not fail with Io, 2: a later close did not fail with the "
                                   "same error, 3: write took points, 4: commit, 5: files left, 20: setup";
    // The message is the system text for EFBIG, a file too large.
    EXPECT_EQ(run.message, io::os_error_text(EFBIG));
}

// Close asks the cancel check before each node it compresses: once it
// answers true, no further node is compressed, the close fails for good and
// the file is never committed.
TEST(CopcWriterClose, ACancelStopsCloseAtTheNextNode) {
    las::Header h = make_header(6);
    const auto points = make_points(h.point_format, 20000, h.bounds, 6);
    size_t nodes = 0;
    {
        // A reference run counts the nodes these points give.
        auto w = CopcWriter::create(out_path("cancel_reference"), h);
        ASSERT_TRUE(w);
        VectorSource src(points);
        ASSERT_TRUE(w->write(src, 20000));
        nodes = w->entries().size();
        ASSERT_GE(nodes, 3u);
    }
    // Cancel on the first ask, on the third, and on the last node.
    for (size_t yes_from : {size_t{1}, size_t{3}, nodes}) {
        const std::string path = out_path("cancel");
        auto w = CopcWriter::create(path, h);
        ASSERT_TRUE(w);
        // With one thread, nodes are compressed and asked about in order.
        w->set_compression_threads(1);
        size_t asked = 0;
        // Counts the asks and answers true from ask number yes_from on.
        w->set_cancel_check([&] { return ++asked >= yes_from; });
        VectorSource src(points);
        auto r = w->write(src, 20000);
        ASSERT_FALSE(r) << yes_from;
        EXPECT_EQ(r.error().kind, CopcErrorKind::Io);
        // yes_from - 1 nodes were written before the true answer, for example 2 when yes_from is
        // 3.
        EXPECT_EQ(w->entries().size(), yes_from - 1);
        // No ask comes after the true answer.
        EXPECT_EQ(asked, yes_from);
        // Close keeps failing and commit refuses, and release then removes the staged file.
        EXPECT_FALSE(w->close());
        EXPECT_FALSE(w->commit());
        w->release();
        EXPECT_TRUE(names_in(fs::path(path).parent_path().string()).empty());
    }
}

TEST(CopcCompressor, IgnoresAStrayRemainderAndChainsChunks) {
    const std::string path = out_path("compressor", "c.bin");
    auto f = io::FileWriter::create(path);
    ASSERT_TRUE(f);
    // A compressor for format 6 items without extra bytes, writing into the file.
    auto c = CopcCompressor::create(std::move(*f), laz::LazVlr::from_items(laz::items_for_format(6, 0)));
    ASSERT_TRUE(c);
    las::Header h = make_header(6);
    std::vector<uint8_t> records;
    // Three format 6 records of 30 bytes each.
    for (const las::Point& p : make_points(h.point_format, 3, h.bounds)) ASSERT_TRUE(h.append_record(p, records));
    // Ten stray bytes, less than one record, which compress_chunk ignores.
    records.resize(records.size() + 10, 0x5A);
    auto first = c->compress_chunk(records);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->point_count, 3u);
    // The first chunk starts at 8, after the space the chunk table offset takes.
    EXPECT_EQ(first->chunk_start, 8u);
    // 30 bytes, so exactly one record.
    auto second = c->compress_chunk(std::vector<uint8_t>(records.begin(), records.begin() + 30));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->point_count, 1u);
    // The second chunk is chained directly behind the first.
    EXPECT_EQ(second->chunk_start, 8 + first->byte_count);
    // The table lists the point count and byte count of each chunk, in order.
    EXPECT_EQ(c->chunk_table(), (std::vector<laz::ChunkTableEntry>{{3, first->byte_count}, {1, second->byte_count}}));
    // The stream position is 8 plus both chunk sizes.
    EXPECT_EQ(c->stream().tell(), 8 + first->byte_count + second->byte_count);
}

}  // namespace
}  // namespace tevo::copc
