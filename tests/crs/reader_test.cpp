/*
 * Tests horizontal_and_vertical_epsg on records built by hand. The helpers make LASF_Projection
 * records: WKT as id 2112, the GeoTIFF key directory as 34735, its doubles as 34736 and its text
 * as 34737. Each Case pairs VLRs and EVLRs with either the expected codes or the expected error
 * kind, and check compares whichever applies. The tests cover how key storage is handled, which
 * code a WKT text yields, which record answers when several are present, and the exact error
 * messages.
 */
#include "tevo/crs/reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tevo/common/bytes.hpp"

namespace tevo::crs {
namespace {

using Kind = CrsError::Kind;

// user defaults to LASF_Projection; the search tests show records under other user ids are
// ignored.
las::Vlr record(uint16_t id, std::vector<uint8_t> data, std::string user = "LASF_Projection") {
    las::Vlr v;
    v.user_id = std::move(user);
    v.record_id = id;
    v.data = std::move(data);
    return v;
}

// The text's bytes are copied as they are, with no terminator added, so NUL handling comes only
// from the text itself.
las::Vlr wkt_record(std::string_view text, std::string user = "LASF_Projection") {
    return record(2112, std::vector<uint8_t>(text.begin(), text.end()), std::move(user));
}

// One directory entry: key id, where its value is stored (0 for the value field itself, or the id
// of the record the value indexes into), count, and the value or index.
struct Key {
    uint16_t id, location, count, value;
};

// A key directory: version 1.1.0, then the keys, then `tail` extra shorts
// (values stored in the directory itself).
las::Vlr directory(std::vector<Key> keys, std::vector<uint16_t> tail = {}) {
    std::vector<uint8_t> d;
    // Header shorts: version 1, revision 1, minor 0, then the key count, so keys begin at short 4.
    for (uint16_t s : {uint16_t{1}, uint16_t{1}, uint16_t{0}, static_cast<uint16_t>(keys.size())}) bytes::append(d, s);
    for (const auto& k : keys) {
        for (uint16_t s : {k.id, k.location, k.count, k.value}) bytes::append(d, s);
    }
    // A key stored at 34735 indexes shorts from the directory's start: one key after the four
    // header shorts makes the first tail short index 8, as in the stored-in-directory case.
    for (uint16_t s : tail) bytes::append(d, s);
    return record(34735, std::move(d));
}

// Doubles that keys with location 34736 index by position.
las::Vlr doubles(std::vector<double> values) {
    std::vector<uint8_t> d;
    for (double v : values) bytes::append(d, v);
    return record(34736, std::move(d));
}

// Text that keys with location 34737 index by character offset and count.
las::Vlr ascii(std::string text) { return record(34737, {text.begin(), text.end()}); }

// Keys holding their value directly (location 0, count 1), named for what they hold.
constexpr Key kModelProjected{1024, 0, 1, 1};
constexpr Key kProjected32633{3072, 0, 1, 32633};
constexpr Key kGeographic4326{2048, 0, 1, 4326};

// Nested parts carry their own authorities, so the reader must take the root's code, 32610, and
// not the base system's 4326.
const std::string kUtm10Wkt =
    R"(PROJCS["WGS 84 / UTM zone 10N",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563,AUTHORITY["EPSG","7030"]],AUTHORITY["EPSG","6326"]],PRIMEM["Greenwich",0,AUTHORITY["EPSG","8901"]],UNIT["degree",0.0174532925199433,AUTHORITY["EPSG","9122"]],AUTHORITY["EPSG","4326"]],PROJECTION["Transverse_Mercator"],PARAMETER["latitude_of_origin",0],PARAMETER["central_meridian",-123],PARAMETER["scale_factor",0.9996],PARAMETER["false_easting",500000],PARAMETER["false_northing",0],UNIT["metre",1,AUTHORITY["EPSG","9001"]],AXIS["Easting",EAST],AXIS["Northing",NORTH],AUTHORITY["EPSG","32610"]])";
// A vertical system alone, used to build compounds and to show that a vertical root gives no
// horizontal code.
const std::string kNavd88Wkt =
    R"(VERT_CS["NAVD88 height",VERT_DATUM["North American Vertical Datum 1988",2005,AUTHORITY["EPSG","5103"]],UNIT["metre",1,AUTHORITY["EPSG","9001"]],AXIS["Gravity-related height",UP],AUTHORITY["EPSG","5703"]])";

// want holds either codes or an error, so one table mixes passing and failing inputs.
struct Case {
    const char* name;
    std::vector<las::Vlr> vlrs;
    std::vector<las::Vlr> evlrs;
    Expected<EpsgCodes, CrsError> want;
};

// The vertical code is absent unless given.
Expected<EpsgCodes, CrsError> codes(uint16_t h, std::optional<uint16_t> v = std::nullopt) { return EpsgCodes{h, v}; }
Expected<EpsgCodes, CrsError> error(Kind k) { return unexpected(CrsError{k}); }

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    const auto got = horizontal_and_vertical_epsg(c.vlrs, c.evlrs);
    // On a mismatch the message says whether codes or which error came instead.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "got codes" : "got error " + got.error().debug());
    if (got) {
        EXPECT_EQ(*got, *c.want);
    } else {
        EXPECT_EQ(got.error(), c.want.error()) << got.error().debug();
    }
}

TEST(GeotiffKeys, CodesAndErrorsByKeyStorage) {
    // The cases show that a system code of 0 falls back to the geographic key, while 32767 fails
    // for system keys and is only dropped for the vertical key. Codes kept in doubles or text are
    // refused even when readable. Missing records, bad offsets and unknown storage tags give
    // InvalidGeotiffKey, and a malformed or missing directory gives UnparsableGeotiff.
    const std::vector<Case> cases = {
        {"projected code", {directory({kModelProjected, kGeographic4326, kProjected32633})}, {}, codes(32633)},
        {"geographic code alone", {directory({{1024, 0, 1, 2}, kGeographic4326})}, {}, codes(4326)},
        {"vertical code comes along", {directory({kProjected32633, {4096, 0, 1, 5703}})}, {}, codes(32633, 5703)},
        {"user-defined vertical is ignored", {directory({kProjected32633, {4096, 0, 1, 32767}})}, {}, codes(32633)},
        {"code stored in the directory", {directory({{3072, 34735, 1, 8}}, {26910})}, {}, codes(26910)},
        {"undefined projected code falls to geographic",
         {directory({{3072, 0, 1, 0}, kGeographic4326})},
         {},
         codes(4326)},
        {"user-defined projected system",
         {directory({{3072, 0, 1, 32767}, kGeographic4326})},
         {},
         error(Kind::UserDefinedCrs)},
        {"user-defined geographic system", {directory({{2048, 0, 1, 32767}})}, {}, error(Kind::UserDefinedCrs)},
        {"no code key at all", {directory({kModelProjected, {3076, 0, 1, 9001}})}, {}, error(Kind::UserDefinedCrs)},
        {"code held in the doubles",
         {directory({{3072, 34736, 1, 0}}), doubles({32633})},
         {},
         error(Kind::GeotiffStringOrDouble)},
        {"code held in the text",
         {directory({{2048, 34737, 4, 0}}), ascii("4326")},
         {},
         error(Kind::GeotiffStringOrDouble)},
        {"system spelled out by parameters",
         {directory({kModelProjected, {1026, 34737, 5, 0}, {3082, 34736, 1, 0}}), doubles({500000}), ascii("name|")},
         {},
         error(Kind::GeotiffStringOrDouble)},
        {"doubles record missing", {directory({{3072, 34736, 1, 0}})}, {}, error(Kind::InvalidGeotiffKey)},
        {"offset beyond the doubles",
         {directory({{3072, 34736, 1, 3}}), doubles({1, 2})},
         {},
         error(Kind::InvalidGeotiffKey)},
        {"offset beyond the text",
         {directory({{3072, 34737, 10, 0}}), ascii("short")},
         {},
         error(Kind::InvalidGeotiffKey)},
        {"offset beyond the directory", {directory({{3072, 34735, 1, 99}})}, {}, error(Kind::InvalidGeotiffKey)},
        {"unknown storage tag", {directory({{3072, 1234, 1, 0}})}, {}, error(Kind::InvalidGeotiffKey)},
        {"directory shorter than its header", {record(34735, {1, 0, 1, 0})}, {}, error(Kind::UnparsableGeotiff)},
        {"directory announces more keys than it holds",
         {[] {
             // Byte 6 starts the key-count short; overwriting it makes the header announce more
             // keys than the one entry present.
             auto d = directory({kProjected32633});
             d.data[6] = 2;
             return d;
         }()},
         {},
         error(Kind::UnparsableGeotiff)},
        {"parameters without a directory", {doubles({1.0}), ascii("x")}, {}, error(Kind::UnparsableGeotiff)},
        {"directory in an EVLR", {}, {directory({kProjected32633})}, codes(32633)},
        {"first directory wins", {directory({kProjected32633})}, {directory({kGeographic4326})}, codes(32633)},
    };
    // Every case runs, so one failure does not hide later ones.
    for (const auto& c : cases) check(c);
}

TEST(WktRecord, CodeOfTheRootSystem) {
    // The cases show that the code comes from the root system's authority. A compound yields its
    // two parts' codes even when it has an authority of its own. A WKT 2 ID, parentheses, blanks
    // and a lowercase epsg are all accepted, trailing NULs are ignored, and a doubled quote stays
    // inside a name. A non-EPSG authority, a code above 65535 or with letters, a vertical root and
    // structural faults all give UnparsableWkt.
    const std::vector<Case> cases = {
        {"projected, not its base system", {wkt_record(kUtm10Wkt)}, {}, codes(32610)},
        {"geographic",
         {wkt_record(
             R"(GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433],AUTHORITY["EPSG","4326"]])")},
         {},
         codes(4326)},
        {"compound gives both codes",
         {wkt_record("COMPD_CS[\"WGS 84 / UTM zone 10N + NAVD88 height\"," + kUtm10Wkt + "," + kNavd88Wkt + "]")},
         {},
         codes(32610, 5703)},
        {"compound with its own authority still uses its parts",
         {wkt_record("COMPD_CS[\"x\"," + kUtm10Wkt + "," + kNavd88Wkt + ",AUTHORITY[\"EPSG\",\"9999\"]]")},
         {},
         codes(32610, 5703)},
        {"WKT 2 identifier",
         {wkt_record("PROJCRS[\"WGS 84 / UTM zone 33N\",BASEGEOGCRS[\"WGS 84\",ID[\"EPSG\",4326]],\n  "
                     "CS[Cartesian,2],\n  ID[\"EPSG\",32633]]")},
         {},
         codes(32633)},
        {"blanks, line breaks and parentheses",
         {wkt_record("GEOGCS ( \"WGS 84\" ,\n\tAUTHORITY ( \"epsg\" , \"4326\" ) )")},
         {},
         codes(4326)},
        {"trailing NULs", {wkt_record(kUtm10Wkt + std::string(3, '\0'))}, {}, codes(32610)},
        {"doubled quote inside a name",
         {wkt_record(R"(GEOGCS["a ""b"" c",AUTHORITY["EPSG","4269"]])")},
         {},
         codes(4269)},
        {"no authority on the root",
         {wkt_record(
             R"(PROJCS["NAD_1983_HARN",GEOGCS["GCS",AUTHORITY["EPSG","4152"]],UNIT["Foot_US",0.3048006096012192]])")},
         {},
         error(Kind::UnparsableWkt)},
        {"authority other than EPSG",
         {wkt_record(R"(PROJCS["x",AUTHORITY["ESRI","102100"]])")},
         {},
         error(Kind::UnparsableWkt)},
        {"code beyond 16 bits",
         {wkt_record(R"(PROJCS["x",AUTHORITY["EPSG","102100"]])")},
         {},
         error(Kind::UnparsableWkt)},
        {"code not a number",
         {wkt_record(R"(PROJCS["x",AUTHORITY["EPSG","32610a"]])")},
         {},
         error(Kind::UnparsableWkt)},
        {"vertical system alone", {wkt_record(kNavd88Wkt)}, {}, error(Kind::UnparsableWkt)},
        {"unbalanced brackets",
         {wkt_record(kUtm10Wkt.substr(0, kUtm10Wkt.size() - 1))},
         {},
         error(Kind::UnparsableWkt)},
        {"unterminated quote",
         {wkt_record(R"(GEOGCS["WGS 84,AUTHORITY["EPSG","4326"]])")},
         {},
         error(Kind::UnparsableWkt)},
        {"text after the root", {wkt_record(kUtm10Wkt + "]")}, {}, error(Kind::UnparsableWkt)},
        {"NULs only", {wkt_record(std::string(4, '\0'))}, {}, error(Kind::UnparsableWkt)},
        {"not WKT at all", {wkt_record("EPSG:32610")}, {}, error(Kind::UnparsableWkt)},
        {"nesting beyond reason",
         {wkt_record([] {
             // 100000 nested openings with no closings; the reader must report UnparsableWkt for
             // this input.
             std::string t;
             for (int i = 0; i < 100000; ++i) t += "A[";
             return t;
         }())},
         {},
         error(Kind::UnparsableWkt)},
    };
    for (const auto& c : cases) check(c);
}

TEST(RecordSearch, WhichRecordAnswers) {
    // The cases show that the user id is matched in any letter case, WKT is preferred to GeoTIFF
    // keys, and a VLR is preferred to an EVLR. Unreadable WKT falls back to the keys, and when
    // both fail the WKT's error is reported.
    const std::vector<Case> cases = {
        {"no records", {}, {}, error(Kind::NoCrsVlrs)},
        {"records of other user ids",
         {wkt_record(kUtm10Wkt, "LASF_Spec"), record(34735, {}, "liblas")},
         {},
         error(Kind::NoCrsVlrs)},
        {"user id in any letter case", {wkt_record(kUtm10Wkt, "lasf_PROJECTION")}, {}, codes(32610)},
        {"WKT in an EVLR", {}, {wkt_record(kUtm10Wkt)}, codes(32610)},
        {"WKT wins over GeoTIFF keys", {directory({kProjected32633}), wkt_record(kUtm10Wkt)}, {}, codes(32610)},
        {"the VLR's WKT wins over the EVLR's", {wkt_record(kUtm10Wkt)}, {wkt_record(kNavd88Wkt)}, codes(32610)},
        {"unreadable WKT leaves the GeoTIFF keys",
         {wkt_record("junk"), directory({kProjected32633})},
         {},
         codes(32633)},
        {"both unreadable: the WKT's error",
         {wkt_record("junk"), directory({{3072, 0, 1, 32767}})},
         {},
         error(Kind::UnparsableWkt)},
    };
    for (const auto& c : cases) check(c);
}

TEST(CrsError, MessagesAreExact) {
    const std::vector<std::pair<Kind, std::string>> cases = {
        {Kind::NoCrsVlrs, "The header does not contain any CRS VLRs"},
        {Kind::UserDefinedCrs, "Parsing of User Defined CRS not implemented"},
        {Kind::UnparsableWkt, "Unable to parse the found WKT-CRS (E)VLR"},
        {Kind::UnparsableGeotiff, "Unable to parse the found Geotiff (E)VLR(s)"},
        {Kind::InvalidGeotiffKey, "Invalid key for Geotiff data"},
        {Kind::GeotiffStringOrDouble, "The CRS parser does not handle CRS's defined by Geotiff String and Double data"},
    };
    // The texts must match exactly; the fixture test compares real files against the same strings.
    for (const auto& [kind, text] : cases) EXPECT_EQ(CrsError{kind}.message(), text);
}

}  // namespace
}  // namespace tevo::crs
