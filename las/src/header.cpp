/*
 * Converts between the on-disk LAS header block and the Header object the rest of the code uses.
 * RawHeader holds the fields in file layout: read_from parses them in order, reading the 1.3 and
 * 1.4 tails only when the version calls for them, and to_bytes writes them back the same way.
 * Builder combines a RawHeader with the records read after it into a Header and decides which
 * point counts to use. Header::into_raw goes back the other way and checks that every count and
 * size fits its field. Header also tallies points, encodes and decodes records, writes the header
 * with its VLRs and finds records.
 */
#include "tevo/las/header.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "tevo/common/bytes.hpp"
#include "tevo/common/numfmt.hpp"
#include "tevo/common/text.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::las {

namespace {

// 227 bytes through 1.2; 1.3 adds the 8-byte waveform start; 1.4 adds 8 + 4 + 8 + 15 × 8 = 140
// bytes of EVLR and 64-bit count fields.
constexpr uint16_t kHeaderSize12 = 227;
constexpr uint16_t kHeaderSize13 = 235;
constexpr uint16_t kHeaderSize14 = 375;

// Any major version above 1 counts as having both tails.
bool has_13_part(Version v) { return v.major > 1 || (v.major == 1 && v.minor >= 3); }
bool has_14_part(Version v) { return v.major > 1 || (v.major == 1 && v.minor >= 4); }

uint16_t standard_header_size(Version v) {
    if (has_14_part(v)) return kHeaderSize14;
    if (has_13_part(v)) return kHeaderSize13;
    return kHeaderSize12;
}

std::string signature_list(const std::array<uint8_t, 4>& s) {
    return fmt::format("[{}, {}, {}, {}]", s[0], s[1], s[2], s[3]);
}

template <size_t N>
Status put_text(std::array<uint8_t, N>& field, const std::string& text, const char* what) {
    // The text must fit the fixed field; a shorter one is zero-filled up to N, while an exact fit
    // carries no terminating zero.
    if (text.size() > N) return unexpected(fmt::format("the {} is too long: {}", what, text));
    field.fill(0);
    std::memcpy(field.data(), text.data(), text.size());
    return {};
}

}  // namespace

void Bounds::grow(double x, double y, double z) {
    // A NaN coordinate never widens the box: std::min/max keep their first argument.
    min.x = std::min(min.x, x);
    min.y = std::min(min.y, y);
    min.z = std::min(min.z, z);
    max.x = std::max(max.x, x);
    max.y = std::max(max.y, y);
    max.z = std::max(max.z, z);
}

Expected<int32_t, std::string> Transform::inverse(double value) const {
    // Undoes value = scale × x + offset: with scale 0.01, offset 100 and value 123.456, q is
    // 2345.6 and the result is 2346.
    const double q = (value - offset) / scale;
    // A NaN quotient, from a NaN value or from a zero scale with value equal to offset, yields 0
    // rather than an error.
    if (std::isnan(q)) return int32_t{0};
    const double r = std::round(q);  // halves away from zero
    // The negated test also fails for the infinities a zero scale produces, so no out-of-range
    // double ever reaches the cast.
    if (!(r >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
          r <= static_cast<double>(std::numeric_limits<int32_t>::max())))
        return unexpected(fmt::format("the transform `{} * x + {}` cannot be inversely applied to {}",
                                      numfmt::shortest(scale), numfmt::shortest(offset), numfmt::shortest(r)));
    return static_cast<int32_t>(r);
}

// ---------------------------------------------------------------------------
// RawHeader

Expected<RawHeader, std::string> RawHeader::read_from(io::FileReader& in) {
    RawHeader h;
    if (auto s = in.read_exact(h.file_signature.data(), 4); !s) return unexpected(std::move(s).error());
    if (h.file_signature != std::array<uint8_t, 4>{'L', 'A', 'S', 'F'})
        return unexpected("the file signature is not 'LASF': " + signature_list(h.file_signature));

    // Sized for a full 1.4 block, though only the 227 - 4 = 223 bytes common to all versions are
    // read into it here.
    uint8_t block[kHeaderSize14 - 4];
    if (auto s = in.read_exact(block, kHeaderSize12 - 4); !s) return unexpected(std::move(s).error());
    bytes::Cursor c(block, kHeaderSize12 - 4);
    h.file_source_id = c.read<uint16_t>();
    h.global_encoding = c.read<uint16_t>();
    c.read_into(h.guid.data(), 16);
    h.version.major = c.read<uint8_t>();
    h.version.minor = c.read<uint8_t>();
    c.read_into(h.system_identifier.data(), 32);
    c.read_into(h.generating_software.data(), 32);
    h.file_creation_day_of_year = c.read<uint16_t>();
    h.file_creation_year = c.read<uint16_t>();
    h.header_size = c.read<uint16_t>();
    h.offset_to_point_data = c.read<uint32_t>();
    h.number_of_variable_length_records = c.read<uint32_t>();
    h.point_data_record_format = c.read<uint8_t>();
    h.point_data_record_length = c.read<uint16_t>();
    h.number_of_point_records = c.read<uint32_t>();
    for (auto& n : h.number_of_points_by_return) n = c.read<uint32_t>();
    h.x_scale_factor = c.read<double>();
    h.y_scale_factor = c.read<double>();
    h.z_scale_factor = c.read<double>();
    h.x_offset = c.read<double>();
    h.y_offset = c.read<double>();
    h.z_offset = c.read<double>();
    h.max_x = c.read<double>();
    h.min_x = c.read<double>();
    h.max_y = c.read<double>();
    h.min_y = c.read<double>();
    h.max_z = c.read<double>();
    h.min_z = c.read<double>();

    // The has_ flags record which tails were present so that to_bytes writes the same layout back.
    if (has_13_part(h.version)) {
        uint8_t b[8];
        if (auto s = in.read_exact(b, 8); !s) return unexpected(std::move(s).error());
        h.has_waveform_start = true;
        h.start_of_waveform_data_packet_record = bytes::load<uint64_t>(b);
    }
    if (has_14_part(h.version)) {
        uint8_t b[kHeaderSize14 - kHeaderSize13];
        if (auto s = in.read_exact(b, sizeof b); !s) return unexpected(std::move(s).error());
        bytes::Cursor e(b, sizeof b);
        h.has_evlr = true;
        h.start_of_first_evlr = e.read<uint64_t>();
        h.number_of_evlrs = e.read<uint32_t>();
        h.has_large_file = true;
        h.number_of_point_records_64 = e.read<uint64_t>();
        for (auto& n : h.number_of_points_by_return_64) n = e.read<uint64_t>();
    }
    // Only a header size beyond the standard block has padding; a smaller one
    // is taken as it is and the records follow the fields read.
    const uint16_t standard = standard_header_size(h.version);
    // A 1.2 header stating 235 bytes, for example, gets 8 bytes of padding.
    if (h.header_size > standard) {
        h.padding.resize(h.header_size - standard);
        if (auto s = in.read_exact(h.padding.data(), h.padding.size()); !s) return unexpected(std::move(s).error());
    }
    return h;
}

std::vector<uint8_t> RawHeader::to_bytes() const {
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize14 + padding.size());
    bytes::append_bytes(out, file_signature.data(), 4);
    bytes::append(out, file_source_id);
    bytes::append(out, global_encoding);
    bytes::append_bytes(out, guid.data(), 16);
    bytes::append(out, version.major);
    bytes::append(out, version.minor);
    bytes::append_bytes(out, system_identifier.data(), 32);
    bytes::append_bytes(out, generating_software.data(), 32);
    bytes::append(out, file_creation_day_of_year);
    bytes::append(out, file_creation_year);
    bytes::append(out, header_size);
    bytes::append(out, offset_to_point_data);
    bytes::append(out, number_of_variable_length_records);
    bytes::append(out, point_data_record_format);
    bytes::append(out, point_data_record_length);
    bytes::append(out, number_of_point_records);
    for (auto n : number_of_points_by_return) bytes::append(out, n);
    for (double v : {x_scale_factor, y_scale_factor, z_scale_factor, x_offset, y_offset, z_offset, max_x, min_x, max_y,
                     min_y, max_z, min_z})
        bytes::append(out, v);
    // A 1.4 tail implies the 1.3 field, so the waveform start is written whenever either tail is
    // present, keeping the fields in file order.
    const bool part14 = has_evlr || has_large_file;
    if (has_waveform_start || part14) bytes::append(out, start_of_waveform_data_packet_record);
    if (part14) {
        bytes::append(out, start_of_first_evlr);
        bytes::append(out, number_of_evlrs);
        bytes::append(out, number_of_point_records_64);
        for (auto n : number_of_points_by_return_64) bytes::append(out, n);
    }
    // Padding after the standard fields restores the stated header_size on output.
    bytes::append_bytes(out, padding.data(), padding.size());
    return out;
}

// ---------------------------------------------------------------------------
// Builder

Expected<Builder, std::string> Builder::from_raw(RawHeader raw) {
    // The stored byte still carries its compression bits; from_u8 masks them off to find the
    // format number.
    auto format = Format::from_u8(raw.point_data_record_format);
    if (!format) return unexpected(std::move(format).error());
    const uint16_t base = format->base_len();
    // Whatever the stated length exceeds the base becomes extra bytes, e.g. format 1 with length
    // 34 gives 6; a shorter length is refused.
    if (raw.point_data_record_length < base)
        return unexpected(fmt::format("the point data record length {} is too small for point format {}: {}",
                                      raw.point_data_record_length, raw.point_data_record_format & 0x3F, base));
    format->extra_bytes = static_cast<uint16_t>(raw.point_data_record_length - base);
    Builder b;
    b.version = raw.version;
    b.point_format = *format;
    // Copied before raw is moved on the next line.
    b.padding = raw.padding;
    b.raw = std::move(raw);
    return b;
}

Expected<Header, std::string> Builder::into_header() && {
    Header h;
    h.file_source_id = raw.file_source_id;
    h.global_encoding = raw.global_encoding;
    h.guid = raw.guid;
    h.version = version;
    h.system_identifier = utf8::fixed_field_lossy(raw.system_identifier.data(), 32);
    h.generating_software = utf8::fixed_field_lossy(raw.generating_software.data(), 32);
    h.file_creation_day_of_year = raw.file_creation_day_of_year;
    h.file_creation_year = raw.file_creation_year;
    h.point_format = point_format;
    h.transforms.x = {raw.x_scale_factor, raw.x_offset};
    h.transforms.y = {raw.y_scale_factor, raw.y_offset};
    h.transforms.z = {raw.z_scale_factor, raw.z_offset};
    h.bounds.min = {raw.min_x, raw.min_y, raw.min_z};
    h.bounds.max = {raw.max_x, raw.max_y, raw.max_z};
    // The 64-bit counts rule where they are stored; a writer that filled only
    // the legacy fields of a 1.4 header still gets its count read.
    h.number_of_points = raw.number_of_point_records;
    for (size_t i = 0; i < 5; ++i) h.number_of_points_by_return[i] = raw.number_of_points_by_return[i];
    if (raw.has_large_file) {
        // The 64-bit count replaces the legacy one when it is nonzero, or when both are zero;
        // legacy 500 with a 64-bit 0 keeps 500.
        if (raw.number_of_point_records_64 != 0 || raw.number_of_point_records == 0)
            h.number_of_points = raw.number_of_point_records_64;
        bool any64 = false;
        for (auto n : raw.number_of_points_by_return_64) any64 = any64 || n != 0;
        // The 64-bit per-return counts are taken as a whole only if any is nonzero; otherwise only
        // the first five come from the legacy fields.
        if (any64) h.number_of_points_by_return = raw.number_of_points_by_return_64;
    }
    h.start_of_waveform_data_packet_record = raw.start_of_waveform_data_packet_record;
    // The builder is consumed here (the method is rvalue-qualified), so its records and padding
    // are moved, not copied.
    h.vlrs = std::move(vlrs);
    h.evlrs = std::move(evlrs);
    h.padding = std::move(padding);
    h.vlr_padding = std::move(vlr_padding);
    h.point_padding = std::move(point_padding);
    return h;
}

// ---------------------------------------------------------------------------
// Header

Header::Header() = default;

Expected<RawHeader, std::string> Header::into_raw() const {
    RawHeader r;
    r.file_source_id = file_source_id;
    r.global_encoding = global_encoding;
    r.guid = guid;
    r.version = version;
    if (auto s = put_text(r.system_identifier, system_identifier, "system identifier"); !s)
        return unexpected(std::move(s).error());
    if (auto s = put_text(r.generating_software, generating_software, "generating software"); !s)
        return unexpected(std::move(s).error());
    r.file_creation_day_of_year = file_creation_day_of_year;
    r.file_creation_year = file_creation_year;

    // The version's standard size plus the kept padding; the sum must fit the 16-bit field.
    const uint64_t header_size = uint64_t{standard_header_size(version)} + padding.size();
    if (header_size > UINT16_MAX) return unexpected(fmt::format("the header is too large: {}", header_size));
    r.header_size = static_cast<uint16_t>(header_size);
    uint64_t offset = header_size;
    // Each VLR takes its 54-byte head plus its data; header, VLRs and VLR padding together give
    // the point offset, e.g. 375 + 54 + 100 = 529.
    for (const auto& v : vlrs) offset += 54 + v.data.size();
    offset += vlr_padding.size();
    if (offset > UINT32_MAX) return unexpected(fmt::format("the offset to the point data is too large: {}", offset));
    r.offset_to_point_data = static_cast<uint32_t>(offset);
    if (vlrs.size() > UINT32_MAX) return unexpected(fmt::format("too many vlrs: {}", vlrs.size()));
    r.number_of_variable_length_records = static_cast<uint32_t>(vlrs.size());

    auto number = point_format.to_u8();
    if (!number) return unexpected(std::move(number).error());
    // Only bit 7 is set for compression, so a bit 6 seen on input is not written back.
    r.point_data_record_format = static_cast<uint8_t>(*number | (point_format.is_compressed ? 0x80 : 0));
    if (point_format.len() < point_format.extra_bytes)  // overflow of the 16-bit length
        return unexpected(fmt::format("too many extra bytes: {}", point_format.extra_bytes));
    r.point_data_record_length = point_format.len();

    // 1.4 and later carry 64-bit counts and EVLRs; earlier versions must fit every count into the
    // 32-bit fields.
    const bool large = has_14_part(version);
    if (!large) {
        if (number_of_points > UINT32_MAX)
            return unexpected(fmt::format("the point count is too large for LAS {}.{}: {}", version.major,
                                          version.minor, number_of_points));
        // Returns 6 and 7 of legacy records have no count field before LAS 1.4.
        for (size_t i = 0; i < 5; ++i) {
            if (number_of_points_by_return[i] > UINT32_MAX)
                return unexpected(fmt::format("the count of return {} is too large for LAS {}.{}: {}", i + 1,
                                              version.major, version.minor, number_of_points_by_return[i]));
        }
        if (!evlrs.empty())
            return unexpected(fmt::format("LAS {}.{} cannot hold extended vlrs", version.major, version.minor));
    }
    // Legacy fields carry whatever fits, as mainstream LAS 1.4 writers do.
    r.number_of_point_records = number_of_points <= UINT32_MAX ? static_cast<uint32_t>(number_of_points) : 0;
    for (size_t i = 0; i < 5; ++i)
        r.number_of_points_by_return[i] =
            number_of_points_by_return[i] <= UINT32_MAX ? static_cast<uint32_t>(number_of_points_by_return[i]) : 0;
    r.x_scale_factor = transforms.x.scale;
    r.y_scale_factor = transforms.y.scale;
    r.z_scale_factor = transforms.z.scale;
    r.x_offset = transforms.x.offset;
    r.y_offset = transforms.y.offset;
    r.z_offset = transforms.z.offset;
    r.max_x = bounds.max.x;
    r.min_x = bounds.min.x;
    r.max_y = bounds.max.y;
    r.min_y = bounds.min.y;
    r.max_z = bounds.max.z;
    r.min_z = bounds.min.z;
    // The waveform start is written for 1.3 and later; to_bytes also writes it whenever the 1.4
    // fields are present.
    r.has_waveform_start = has_13_part(version);
    r.start_of_waveform_data_packet_record = start_of_waveform_data_packet_record;
    if (large) {
        r.has_evlr = true;
        r.has_large_file = true;
        if (evlrs.size() > UINT32_MAX) return unexpected(fmt::format("too many evlrs: {}", evlrs.size()));
        r.number_of_evlrs = static_cast<uint32_t>(evlrs.size());
        // Where the records follow uncompressed points; a LAZ writer sets it itself.
        r.start_of_first_evlr =
            evlrs.empty() ? 0 : offset + number_of_points * point_format.len() + point_padding.size();
        r.number_of_point_records_64 = number_of_points;
        r.number_of_points_by_return_64 = number_of_points_by_return;
    }
    r.padding = padding;
    return r;
}

void Header::add_point(const Point& p) {
    // Every point is counted and grows the bounds, but only return numbers 1 to 15 are tallied per
    // return.
    ++number_of_points;
    if (p.return_number >= 1 && p.return_number <= 15) ++number_of_points_by_return[p.return_number - 1];
    bounds.grow(p.x, p.y, p.z);
}

bool Header::point_matches_format(const Point& p) const {
    // True only when each optional part is present exactly where the format has it and the number
    // of extra bytes matches.
    return p.gps_time.has_value() == point_format.has_gps_time && p.color.has_value() == point_format.has_color &&
           p.nir.has_value() == point_format.has_nir && p.waveform.has_value() == point_format.has_waveform &&
           p.extra_bytes.size() == point_format.extra_bytes;
}

Status Header::append_record(const Point& p, std::vector<uint8_t>& out) const {
    const size_t n = out.size();
    // The record is encoded in place at the end of out; on failure out is cut back so no partial
    // record remains.
    out.resize(n + point_format.len());
    auto s = encode_point(p, point_format, transforms, out.data() + n);
    if (!s) out.resize(n);
    return s;
}

Status Header::encode_record(const Point& p, uint8_t* out) const {
    return encode_point(p, point_format, transforms, out);
}

Point Header::decode_record(const uint8_t* record) const {
    Point p;
    decode_point(record, point_format, transforms, p);
    return p;
}

void Header::decode_record(const uint8_t* record, Point& into) const {
    decode_point(record, point_format, transforms, into);
}

Status Header::write_to(io::FileWriter& out) const {
    auto raw = into_raw();
    if (!raw) return unexpected(std::move(raw).error());
    const auto block = raw->to_bytes();
    // The header block, then the VLRs, then the VLR padding, in the order into_raw summed them for
    // offset_to_point_data; EVLRs and points are not written here.
    if (auto s = out.write(block.data(), block.size()); !s) return s;
    for (const auto& v : vlrs) {
        auto b = v.to_bytes(false);
        if (!b) return unexpected(std::move(b).error());
        if (auto s = out.write(b->data(), b->size()); !s) return s;
    }
    if (vlr_padding.empty()) return {};
    return out.write(vlr_padding.data(), vlr_padding.size());
}

const Vlr* Header::find_vlr(std::string_view user_id, uint16_t record_id) const {
    // VLRs are searched before EVLRs, the first match wins, and the user id must be equal exactly.
    for (const auto& v : vlrs)
        if (v.user_id == user_id && v.record_id == record_id) return &v;
    for (const auto& v : evlrs)
        if (v.user_id == user_id && v.record_id == record_id) return &v;
    return nullptr;
}

const Vlr* Header::find_laszip_vlr() const {
    const auto matches = [](const Vlr& v) {
        // Unlike find_vlr, the user id here goes through text::equals_ascii_lower rather than
        // plain equality.
        return v.record_id == laz::kLazVlrRecordId && text::equals_ascii_lower(v.user_id, laz::kLazVlrUserId);
    };
    for (const auto* list : {&vlrs, &evlrs})
        for (const Vlr& v : *list)
            if (matches(v)) return &v;
    return nullptr;
}

}  // namespace tevo::las
