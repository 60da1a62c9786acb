// The reader on the records of real files, as other software wrote them.
#include <gtest/gtest.h>

#include "support/oracle.hpp"
#include "tevo/crs/reader.hpp"
#include "tevo/las/reader.hpp"

namespace tevo::crs {
namespace {

TEST(ReaderOnFixtures, CodesAndErrors) {
    struct Case {
        const char* file;
        int code;  // -1: an error
        const char* error;
    };
    const Case cases[] = {
        {"laz-perf/point10.las", 26910, nullptr},                           // GeoTIFF keys
        {"pdal/epsg_4326.las", 4326, nullptr},                              // GeoTIFF, geographic
        {"pdal/mvk-thin.las", 26995, nullptr},                              // GeoTIFF
        {"pdal/wontcompress3.las", 26919, nullptr},                         // WKT
        {"pdal/test_epsg_4326.las", 4326, nullptr},                         // WKT
        {"laspy/1_4_w_evlr.las", 2903, nullptr},                            // WKT, vertical part misplaced
        {"laspy/simple1_4.las", 4326, nullptr},                             // WKT and GeoTIFF
        {"laspy/file_with_both_wkt_and_geotiff_vlrs.las", 32104, nullptr},  // WKT without a code, keys with one
        {"pdal/1.2-with-color.las", -1, "The header does not contain any CRS VLRs"},
        {"laspy/simple1_3.las", -1, "Parsing of User Defined CRS not implemented"},  // keys without a system code
        {"pdal/autzen_trim_7.las", -1, "Unable to parse the found WKT-CRS (E)VLR"},  // WKT without a code
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto reader = las::Reader::open(testing::fixture(c.file));
        ASSERT_TRUE(reader.has_value()) << reader.error();
        const auto codes = horizontal_and_vertical_epsg(reader->header());
        if (c.code >= 0) {
            ASSERT_TRUE(codes.has_value()) << codes.error().message();
            EXPECT_EQ(codes->horizontal, c.code);
        } else {
            ASSERT_FALSE(codes.has_value()) << codes->horizontal;
            EXPECT_EQ(codes.error().message(), c.error);
        }
    }
}

}  // namespace
}  // namespace tevo::crs
