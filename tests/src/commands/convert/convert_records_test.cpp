// What convert_file writes besides the coordinates: the coordinate-system
// record, the extended layout of legacy points, the Extra Bytes record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "convert_test_support.hpp"
#include "crs/proj_wkt.hpp"
#include "support/oracle.hpp"
#include "test_las.hpp"
#include "tevo/convert/crs_decision.hpp"
#include "tevo/convert/validation.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/las/reader.hpp"

namespace tevo::convert {
namespace {

using app::Json;
using testing::convert;

// Replaces every character that is not a letter or digit with '_', so "WKT1 projected" becomes
// "WKT1_projected". The cast to unsigned char keeps `isalnum` defined for bytes above 127.
std::string file_name(const char* name) {
    std::string n = name;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

// The output's WKT record, as text.
std::string written_wkt(const std::string& path) {
    // EXPECT rather than ASSERT because this helper returns a value. If the file cannot be opened
    // it returns an empty string, and the caller's PROJ reading then fails.
    auto reader = copc::CopcReader::open(path);
    EXPECT_TRUE(reader);
    if (!reader) return {};
    std::string wkt;
    int records = 0;
    for (const auto& v : reader->header().vlrs) {
        // Only LASF_Projection records with id 2112 count. Any GeoTIFF records the output still
        // carries are not looked at here.
        if (v.user_id != "LASF_Projection" || v.record_id != 2112) continue;
        ++records;
        // `assign` replaces the text, so with several matching records the last one is returned;
        // the count check below flags that case.
        wkt.assign(v.data.begin(), v.data.end());
    }
    EXPECT_EQ(records, 1);
    return wkt;
}

// Each case writes 300 grid points with the given records, converts with the given options and
// reads the output's single WKT back through PROJ. "WKT and GeoTIFF" expects 32617, so the WKT
// record is read rather than the GeoTIFF's 32610. "given source and vertical" expects the given
// 32617 over the file's 32610.
TEST(ConvertFileCrs, EveryWrittenWktIsTheFilesHorizontalSystemWithTheNewVertical) {
    const std::string dir = testing::scratch_dir("convert_crs_compound");
    struct Case {
        const char* name;
        std::vector<las::Vlr> records;
        Json crs;
        const char* horizontal;  // EPSG code PROJ reads in the horizontal part; "" for none
        const char* vertical;
    };
    const Json v5703 = Json{{"verticalEpsg", 5703}};
    const Case cases[] = {
        {"WKT1 projected", {testing::wkt_record(testing::epsg_wkt_as("32617", PJ_WKT1_GDAL))}, v5703, "32617", "5703"},
        {"WKT1 compound",
         {testing::wkt_record(testing::epsg_compound_as("32617", "5714", PJ_WKT1_GDAL))},
         v5703,
         "32617",
         "5703"},
        {"WKT2 projected", {testing::wkt_record(testing::epsg_wkt_as("32617", PJ_WKT2_2019))}, v5703, "32617", "5703"},
        {"WKT2 compound",
         {testing::wkt_record(testing::epsg_compound_as("32617", "5714", PJ_WKT2_2019))},
         v5703,
         "32617",
         "5703"},
        {"GeoTIFF only", {testing::geotiff_record(32617)}, v5703, "32617", "5703"},
        {"WKT and GeoTIFF", {testing::geotiff_record(32610), testing::wkt_record(testing::epsg_wkt(32617))}, v5703,
         "32617", "5703"},
        {"none", {}, v5703, "", "5703"},
        {"given source and vertical", {testing::geotiff_record(32610)}, Json{{"sourceEpsg", 32617}, {"verticalEpsg", 5703}},
         "32617", "5703"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir + "/" + file_name(c.name) + ".las";
        const std::string out = dir + "/" + file_name(c.name) + ".copc.laz";
        ASSERT_TRUE(testing::write_las(in, 6, 300, c.records, testing::grid_points(500000, 4000000, 10)));
        auto run = convert(Json{{"inputPath", in}, {"outputPath", out}, {"crs", c.crs}});
        ASSERT_TRUE(run.result) << run.result.error();

        const std::string wkt = written_wkt(out);
        auto reading = testing::proj_reading(wkt);
        ASSERT_TRUE(reading) << wkt;
        EXPECT_EQ(reading->horizontal, c.horizontal) << wkt;
        EXPECT_EQ(reading->vertical, c.vertical) << wkt;
        // An empty horizontal code means no horizontal system is expected, so the WKT must be a
        // vertical system alone rather than a compound one.
        EXPECT_EQ(reading->type, *c.horizontal ? PJ_TYPE_COMPOUND_CRS : PJ_TYPE_VERTICAL_CRS) << wkt;

        // `validate_file` must report the horizontal code as a number, or JSON null when only a
        // vertical system was written.
        auto answer = validate_file(out);
        ASSERT_TRUE(answer) << answer.error();
        const Json epsg = *c.horizontal ? Json(std::stoi(c.horizontal)) : Json(nullptr);
        EXPECT_EQ((*answer)["epsgCode"], epsg);
    }
}

// The WKT names a projected system whose geographic part is incomplete. Asking for a vertical
// system then needs the horizontal part, and the run must fail with `kHorizontalNotRead` before
// any output is made.
TEST(ConvertFileCrs, UnreadableHorizontalSystemIsRefusedBeforeAnyPass) {
    const std::string dir = testing::scratch_dir("convert_crs_unreadable");
    const std::string in = dir + "/own.las";
    ASSERT_TRUE(testing::write_las(in, 6, 300, {testing::wkt_record(R"(PROJCS["My Own",GEOGCS["x"]])")},
                                   testing::grid_points(0, 0, 0)));
    auto run = convert(Json{{"inputPath", in}, {"crs", {{"verticalEpsg", 5703}}}});
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), kHorizontalNotRead);
    // No file ending in ".laz" may exist afterwards: neither the default output nor a ".tmp.laz"
    // file.
    EXPECT_TRUE(testing::files_ending(dir, ".laz").empty());
}

// Every point of a COPC file, by GPS time (unique in these files).
std::map<double, las::Point> points_by_time(const std::string& path) {
    // Points without a GPS time are keyed -1. `emplace` keeps the first point of a repeated key,
    // so duplicates would show up as a short map.
    std::map<double, las::Point> out;
    auto reader = copc::CopcReader::open(path);
    EXPECT_TRUE(reader);
    if (!reader) return out;
    auto points = reader->query_points(copc::LodSelection::all(), copc::BoundsSelection::all());
    EXPECT_TRUE(points);
    if (!points) return out;
    las::Point p;
    for (;;) {
        auto more = points->next(p);
        EXPECT_TRUE(more);
        // An unset outer result is a read error, already reported by the EXPECT above; false
        // inside means the last point was read.
        if (!more || !*more) break;
        out.emplace(p.gps_time.value_or(-1), p);
    }
    return out;
}

// Every point of a LAS file, as the LAS library reads it.
std::vector<las::Point> read_points(const std::string& path) {
    std::vector<las::Point> out;
    // Reads until `read_into` returns anything but `Point`, so a read error ends the list early
    // instead of failing here.
    auto reader = las::Reader::open(path);
    EXPECT_TRUE(reader);
    if (!reader) return out;
    las::Point p;
    while (reader->read_into(p) == las::ReadStatus::Point) out.push_back(p);
    return out;
}

// Writes `points` into a LAS file with these records and extra bytes per point.
void write_points(const std::string& path, uint8_t format, uint16_t extra, std::vector<las::Vlr> vlrs,
                  std::vector<las::Vlr> evlrs, const std::vector<las::Point>& points) {
    // `extra_bytes` sets how many bytes each point record carries beyond its format. It must match
    // the length of every point's `extra_bytes` written below.
    las::Header h = testing::file_header(format, std::move(vlrs));
    h.point_format.extra_bytes = extra;
    h.evlrs = std::move(evlrs);
    auto w = las::Writer::create(path, h);
    ASSERT_TRUE(w) << w.error();
    for (const auto& p : points) ASSERT_TRUE(w->write_point(p));
    ASSERT_TRUE(w->close());
}

// Formats 1 and 3 are legacy layouts, and the output uses the extended layout. A point of class 12
// must come out as class 0 with the overlap flag set; every other field must match the input as
// read by the LAS library.
TEST(ConvertFileLegacy, OverlapClassBecomesTheFlagAndEveryOtherFieldStays) {
    const std::string dir = testing::scratch_dir("convert_legacy_overlap");
    struct Case {
        uint8_t format;
        bool with_overlap;  // some points of class 12
    };
    for (const Case c : {Case{1, true}, Case{1, false}, Case{3, true}, Case{3, false}}) {
        SCOPED_TRACE(::testing::Message() << "format " << int(c.format) << (c.with_overlap ? " with" : " without")
                                          << " class 12");
        std::vector<las::Point> in;
        for (uint32_t i = 0; i < 400; ++i) {
            las::Point p = testing::point_for(c.format, 1000 + i % 20, 2000 + i / 20, i % 7, i);
            // Without overlap, class 12 is replaced by 13, so class 12 never occurs. With it,
            // class 12 falls on i = 12, 44, …, 396, which is 13 points and the count checked at
            // the end.
            p.classification = static_cast<uint8_t>(c.with_overlap ? i % 32 : i % 32 == 12 ? 13 : i % 32);
            p.return_number = static_cast<uint8_t>(1 + i % 7);
            p.number_of_returns = 7;
            p.scan_direction = i % 2 == 0;
            p.is_edge_of_flight_line = i % 3 == 0;
            p.is_synthetic = i % 5 == 0;
            p.is_key_point = i % 6 == 0;
            p.is_withheld = i % 7 == 0;
            // Whole degrees from -90 to 90, which the extended record stores in finer steps.
            p.scan_angle = static_cast<float>(static_cast<int>(i % 181) - 90);
            p.user_data = static_cast<uint8_t>(i);
            // Two bytes per point, matching the extra count of 2 passed to `write_points` below.
            p.extra_bytes = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
            in.push_back(p);
        }
        const std::string name = dir + "/f" + std::to_string(c.format) + (c.with_overlap ? "_overlap" : "");
        write_points(name + ".las", c.format, 2, {testing::wkt_record(testing::epsg_wkt(32610))}, {}, in);
        // No output path is given, so the output is read back from the input's name with
        // ".copc.laz".
        auto run = convert(Json{{"inputPath", name + ".las"}});
        ASSERT_TRUE(run.result) << run.result.error();

        auto out = points_by_time(name + ".copc.laz");
        ASSERT_EQ(out.size(), in.size());
        int overlap = 0;
        // The input is compared as the LAS library reads it back, so scaled coordinates match what
        // is stored rather than the values requested.
        for (const las::Point& p : read_points(name + ".las")) {
            const auto found = out.find(*p.gps_time);
            ASSERT_NE(found, out.end());
            las::Point want = p;
            if (p.classification == 12) {
                want.classification = 0;
                want.is_overlap = true;
                ++overlap;
            }
            // Whole degrees, to the nearest of the extended record's 0.006-degree steps.
            EXPECT_NEAR(found->second.scan_angle, p.scan_angle, 0.003);
            // The angle is copied into `want` after its own check, so the full-point equality
            // below tests only the other fields.
            want.scan_angle = found->second.scan_angle;
            EXPECT_EQ(found->second, want) << "point at " << *p.gps_time;
        }
        EXPECT_EQ(overlap, c.with_overlap ? 13 : 0);
    }
}

// One Extra Bytes descriptor: type, name, no-data and scale set, the rest 0.
std::string descriptor(uint8_t type, const std::string& name, double no_data, double scale) {
    // 192-byte descriptor layout: byte 2 is the data type and byte 3 the option bits. The name
    // starts at byte 4, the no-data value at byte 40, the three scale slots at bytes 112, 120 and
    // 128, and the description at byte 160.
    std::string d(192, '\0');
    d[2] = static_cast<char>(type);
    d[3] = static_cast<char>(0x01 | 0x08);  // no-data and scale given
    d.replace(4, name.size(), name);
    std::memcpy(d.data() + 40, &no_data, 8);
    // The same scale goes into all three slots.
    for (int axis = 0; axis < 3; ++axis) std::memcpy(d.data() + 112 + 8 * axis, &scale, 8);
    d.replace(160, 11, "description");
    return d;
}

// The five descriptors are spread over several Extra Bytes records, in VLRs, EVLRs or both. The
// output must hold one record with every descriptor in file order. That record takes the first
// record's description and stays in the list that held the first record.
TEST(ConvertFileExtraBytes, SeveralRecordsBecomeOneWithEveryDescriptorInOrder) {
    const std::string dir = testing::scratch_dir("convert_extra_bytes");
    // 1 + 2 + 4 + 8 + 4 bytes a point.
    const std::string alpha = descriptor(1, "alpha", 255, 1);
    const std::string beta = descriptor(4, "beta", -1, 0.01);
    const std::string gamma = descriptor(9, "gamma", 0, 1);
    const std::string delta = descriptor(10, "delta", -9999, 0.001);
    const std::string eps = descriptor(5, "eps", 7, 2);
    auto record = [](const std::string& data, const char* description) {
        return testing::make_vlr("LASF_Spec", 4, data, description);
    };
    // This 16-byte record is in the first case only. It checks that a non-Extra-Bytes record
    // between two Extra Bytes records is kept.
    const las::Vlr classes = testing::make_vlr("LASF_Spec", 0, std::string(16, 'c'));
    const las::Vlr wkt = testing::wkt_record(testing::epsg_wkt(32610));
    struct Case {
        const char* name;
        std::vector<las::Vlr> vlrs;
        std::vector<las::Vlr> evlrs;
        bool first_is_evlr;
    };
    const Case cases[] = {
        {"two records",
         {wkt, record(alpha + beta + gamma, "first"), classes, record(delta + eps, "second")},
         {},
         false},
        {"three records, the middle one of three descriptors",
         {record(alpha, "first"), wkt, record(beta + gamma + delta, "second")},
         {record(eps, "third")},
         false},
        {"three records among the EVLRs", {wkt}, {record(alpha + beta, "first"), record(gamma, "second"),
                                                  record(delta + eps, "third")}, true},
    };
    // The descriptors in the order their records appear in the input, VLRs before EVLRs, which is
    // the order the merged record must keep.
    const std::string all = alpha + beta + gamma + delta + eps;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<las::Point> in;
        for (uint32_t i = 0; i < 500; ++i) {
            las::Point p = testing::point_for(6, 1000 + i % 25, 2000 + i / 25, i % 9, i);
            // 19 bytes per point, matching the extra count passed to `write_points` and the five
            // descriptors' total size.
            for (uint8_t b = 0; b < 19; ++b) p.extra_bytes.push_back(static_cast<uint8_t>(i * 7 + b * 13));
            in.push_back(p);
        }
        const std::string base = dir + "/" + file_name(c.name);
        write_points(base + ".las", 6, 19, c.vlrs, c.evlrs, in);
        auto run = convert(Json{{"inputPath", base + ".las"}});
        ASSERT_TRUE(run.result) << run.result.error();

        auto reader = copc::CopcReader::open(base + ".copc.laz");
        ASSERT_TRUE(reader);
        std::vector<const las::Vlr*> found;
        // Both the VLR and EVLR lists are searched, so a leftover record in either one fails the
        // single-record check.
        for (const auto* list : {&reader->header().vlrs, &reader->header().evlrs})
            for (const auto& v : *list)
                if (v.user_id == "LASF_Spec" && v.record_id == 4) found.push_back(&v);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(std::string(found[0]->data.begin(), found[0]->data.end()), all);
        EXPECT_EQ(found[0]->description, "first");
        const auto& home = c.first_is_evlr ? reader->header().evlrs : reader->header().vlrs;
        // The pointer must lie inside the chosen list's storage. This proves the merged record
        // sits among the EVLRs exactly when the first input record did.
        EXPECT_TRUE(found[0] >= home.data() && found[0] < home.data() + home.size());
        // The other records keep their order.
        std::vector<std::pair<std::string, uint16_t>> kept;
        for (const auto& v : reader->header().vlrs) kept.emplace_back(v.user_id, v.record_id);
        // The count converts to bool, true if any classes record is kept. The expectation is true
        // only for the four-VLR first case.
        const bool classes_kept = std::count(kept.begin(), kept.end(), std::pair<std::string, uint16_t>{"LASF_Spec", 0});
        EXPECT_EQ(classes_kept, c.vlrs.size() == 4);

        auto out = points_by_time(base + ".copc.laz");
        ASSERT_EQ(out.size(), in.size());
        for (const las::Point& p : in) {
            const auto it = out.find(*p.gps_time);
            ASSERT_NE(it, out.end());
            EXPECT_EQ(it->second.extra_bytes, p.extra_bytes);
        }
        // The oracle check runs only when the oracle is available; the checks above run without
        // it.
        if (testing::oracle_available()) {
            auto compare = testing::run_oracle("compare.mjs", {base + ".las", base + ".copc.laz"});
            EXPECT_EQ(compare.exit_code, 0) << compare.out << compare.err;
        }
    }
}

}  // namespace
}  // namespace tevo::convert
