// The LAS header in three forms: the stored block (RawHeader), a builder that
// collects records, and the model (Header) the rest of the system works with.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tevo/common/expected.hpp"
#include "tevo/common/io.hpp"
#include "tevo/las/format.hpp"
#include "tevo/las/point.hpp"
#include "tevo/las/vlr.hpp"

namespace tevo::las {

struct Vector3 {
    double x = 0, y = 0, z = 0;
    bool operator==(const Vector3&) const = default;
};

struct Bounds {
    Vector3 min, max;
    bool operator==(const Bounds&) const = default;
    void grow(double x, double y, double z);
};

// value = stored * scale + offset
struct Transform {
    double scale = 0.001;
    double offset = 0;
    bool operator==(const Transform&) const = default;

    double direct(int32_t stored) const { return static_cast<double>(stored) * scale + offset; }
    // round((v - offset) / scale), halves away from zero, NaN gives 0; a result
    // outside int32 fails with "the transform `{} * x + {}` cannot be inversely
    // applied to {}".
    Expected<int32_t, std::string> inverse(double value) const;
};

struct Transforms {
    Transform x, y, z;
    bool operator==(const Transforms&) const = default;
};

struct Version {
    uint8_t major = 1, minor = 2;
    bool operator==(const Version&) const = default;
    auto operator<=>(const Version&) const = default;
};

// The public header block as stored, LAS 1.4 field order and widths. The
// optional 1.3/1.4 parts are present per version.
struct RawHeader {
    std::array<uint8_t, 4> file_signature = {'L', 'A', 'S', 'F'};
    uint16_t file_source_id = 0;
    uint16_t global_encoding = 0;
    std::array<uint8_t, 16> guid = {};
    Version version;
    std::array<uint8_t, 32> system_identifier = {};
    std::array<uint8_t, 32> generating_software = {};
    uint16_t file_creation_day_of_year = 0;
    uint16_t file_creation_year = 0;
    uint16_t header_size = 227;
    uint32_t offset_to_point_data = 227;
    uint32_t number_of_variable_length_records = 0;
    uint8_t point_data_record_format = 0;
    uint16_t point_data_record_length = 20;
    uint32_t number_of_point_records = 0;
    std::array<uint32_t, 5> number_of_points_by_return = {};
    double x_scale_factor = 0.001, y_scale_factor = 0.001, z_scale_factor = 0.001;
    double x_offset = 0, y_offset = 0, z_offset = 0;
    double max_x = 0, min_x = 0, max_y = 0, min_y = 0, max_z = 0, min_z = 0;
    // LAS 1.3+
    bool has_waveform_start = false;
    uint64_t start_of_waveform_data_packet_record = 0;
    // LAS 1.4
    bool has_evlr = false;  // the 1.4 part is present (start and count stored)
    uint64_t start_of_first_evlr = 0;
    uint32_t number_of_evlrs = 0;
    bool has_large_file = false;
    uint64_t number_of_point_records_64 = 0;
    std::array<uint64_t, 15> number_of_points_by_return_64 = {};
    // Bytes between the standard block and header_size.
    std::vector<uint8_t> padding;

    // Reads the block (signature first: "the file signature is not 'LASF': {}").
    static Expected<RawHeader, std::string> read_from(io::FileReader& in);
    // The block and padding as bytes.
    std::vector<uint8_t> to_bytes() const;
};

class Header;

// Collects a header's records before the model is built.
struct Builder {
    RawHeader raw;  // the stored form it was made from
    Version version;
    Format point_format;
    std::vector<Vlr> vlrs;
    std::vector<Vlr> evlrs;
    std::vector<uint8_t> padding;        // header padding
    std::vector<uint8_t> vlr_padding;    // bytes between the last VLR and the points
    std::vector<uint8_t> point_padding;  // bytes between the points and the first EVLR

    static Expected<Builder, std::string> from_raw(RawHeader raw);
    Expected<Header, std::string> into_header() &&;
};

class Header {
public:
    Header();

    // Field access mirrors the stored block.
    uint16_t file_source_id = 0;
    uint16_t global_encoding = 0;
    std::array<uint8_t, 16> guid = {};
    Version version = {1, 2};
    std::string system_identifier;
    std::string generating_software;
    uint16_t file_creation_day_of_year = 0;
    uint16_t file_creation_year = 0;
    Format point_format;
    Transforms transforms;
    Bounds bounds;
    uint64_t number_of_points = 0;
    std::array<uint64_t, 15> number_of_points_by_return = {};
    std::vector<Vlr> vlrs;
    std::vector<Vlr> evlrs;
    std::vector<uint8_t> padding;
    std::vector<uint8_t> vlr_padding;
    std::vector<uint8_t> point_padding;
    uint64_t start_of_waveform_data_packet_record = 0;

    // Stored form (header size, offsets, counts, legacy counts) for the
    // current records; an error when a count cannot be represented.
    Expected<RawHeader, std::string> into_raw() const;

    // Counts a point: number of points + 1, its return's count + 1 (when the
    // return number is not 0), bounds widened.
    void add_point(const Point& p);

    // Whether the point carries exactly the attributes of the point format
    // (extended-ness not compared).
    bool point_matches_format(const Point& p) const;

    // Stored record of the point in the header's format and transforms,
    // appended to `out`.
    Status append_record(const Point& p, std::vector<uint8_t>& out) const;
    // Stored record written into `out` (point_format.len() bytes).
    Status encode_record(const Point& p, uint8_t* out) const;
    // Point from a stored record of the header's format.
    Point decode_record(const uint8_t* record) const;
    void decode_record(const uint8_t* record, Point& into) const;

    // The whole header block, VLRs included, written to `out`.
    Status write_to(io::FileWriter& out) const;

    // A record by user id (exact) and record id; nullptr when absent. Used for
    // the LASzip record ("laszip encoded", 22204) among others.
    const Vlr* find_vlr(std::string_view user_id, uint16_t record_id) const;
    // The LASzip record: user id "laszip encoded" in any letter case, record
    // id 22204; the first among the VLRs, then the EVLRs; nullptr when absent.
    const Vlr* find_laszip_vlr() const;
};

// Point record codec without a header, for callers that keep their own
// transforms (the COPC reader, the LAZ layer).
Status encode_point(const Point& p, const Format& f, const Transforms& t, uint8_t* out);
void decode_point(const uint8_t* record, const Format& f, const Transforms& t, Point& out);
// Of decode_point, only the coordinates, the return number and the GPS time:
// what places a point, for callers that keep the record itself.
void decode_position(const uint8_t* record, const Format& f, const Transforms& t, Point& out);

// Legacy (0 to 5) to extended (6 to 10) mapping of a point's attributes:
// return numbers, class and flags, scan angle; class 12 becomes class 0 with
// the overlap flag.
void legacy_to_extended(Point& p);

}  // namespace tevo::las
