#include "writer_header.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "tevo/common/text.hpp"
#include "tevo/copc/records.hpp"
#include "tevo/copc/writer.hpp"
#include "tevo/crs/epsg.hpp"
#include "tevo/crs/reader.hpp"

namespace tevo::copc {

// ---------------------------------------------------------------------------
// patch_vertical_datum_type

namespace {

// Decodes one UTF-8 character of valid text at s[i]; returns its code point and
// advances i.
char32_t next_code_point(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int n = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
    char32_t cp = b0 & (0x3F >> n);
    ++i;
    for (int k = 0; k < n && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::vector<uint8_t> patch_vertical_datum_type(const std::vector<uint8_t>& data) {
    if (!utf8::is_valid(data.data(), data.size())) return data;
    size_t len = data.size();
    while (len > 0 && data[len - 1] == 0) --len;
    const std::string_view text(reinterpret_cast<const char*>(data.data()), len);
    const size_t datum = text.find("VERT_DATUM[");
    if (datum == std::string_view::npos) return data;
    const size_t quote = text.find("\",", datum + 11);
    if (quote == std::string_view::npos) return data;
    const size_t insert_at = quote + 2;
    size_t i = insert_at;
    while (i < text.size()) {
        size_t j = i;
        const char32_t c = next_code_point(text, j);
        if (!is_unicode_space(c)) break;
        i = j;
    }
    if (i < text.size() && text[i] >= '0' && text[i] <= '9') return data;
    std::vector<uint8_t> out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(insert_at));
    static constexpr std::string_view kType = "2005,";
    out.insert(out.end(), kType.begin(), kType.end());
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(insert_at),
               data.begin() + static_cast<std::ptrdiff_t>(len));
    return out;
}

namespace detail {

namespace {

constexpr uint16_t kWktRecordId = 2112;
constexpr const char* kProjectionUserId = "LASF_Projection";

// Name and extension the way path libraries split them: a name that starts
// with a dot and holds no other dot has no extension.
struct NameParts {
    std::string stem;
    std::optional<std::string> ext;
};
NameParts split_extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (name == ".." || dot == std::string::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

enum class FilterAction { Drop, KeepWkt, Keep };

FilterAction filter_record(const las::Vlr& v) {
    const std::string user = text::ascii_lower(v.user_id);
    const uint16_t id = v.record_id;
    if (user == "copc" && (id == 1 || id == 1000)) return FilterAction::Drop;
    if (user == "lasf_spec" && ((id >= 100 && id <= 354) || id == 65535)) return FilterAction::Drop;
    if (user == "laszip encoded" && id == laz::kLazVlrRecordId) return FilterAction::Drop;
    if (user == "lasf_projection") {
        if (id == 34735 || id == 34736 || id == 34737) return FilterAction::Drop;
        if (id == kWktRecordId) return FilterAction::KeepWkt;
    }
    return FilterAction::Keep;
}

// The records of one list the output keeps: to `kept`, but a WKT record,
// with its data corrected, to `wkt` (which may be `kept`). True when a WKT
// record was seen.
bool filter_records(const std::vector<las::Vlr>& records, std::vector<las::Vlr>& kept, std::vector<las::Vlr>& wkt) {
    bool has_wkt = false;
    for (const las::Vlr& v : records) {
        switch (filter_record(v)) {
            case FilterAction::Drop: break;
            case FilterAction::KeepWkt: {
                las::Vlr w = v;
                w.data = patch_vertical_datum_type(v.data);
                wkt.push_back(std::move(w));
                has_wkt = true;
                break;
            }
            case FilterAction::Keep: kept.push_back(v); break;
        }
    }
    return has_wkt;
}

constexpr uint16_t kExtraBytesRecordId = 4;
constexpr size_t kExtraBytesDescriptorSize = 192;
constexpr size_t kMaxVlrData = 65535;

bool is_extra_bytes_record(const las::Vlr& v) {
    return v.record_id == kExtraBytesRecordId && text::ascii_lower(v.user_id) == "lasf_spec";
}

// Readers of COPC files take the first Extra Bytes record as the description
// of every extra byte of a point: the descriptors of all of them go into that
// one, in the order of the records (VLRs, then EVLRs), which is the order of
// the bytes they describe. A record's bytes beyond its last whole descriptor
// describe nothing and are left out. Descriptors too many for one VLR stay in
// their records.
void merge_extra_bytes_records(std::vector<las::Vlr>& vlrs, std::vector<las::Vlr>& evlrs) {
    std::vector<las::Vlr>* home = nullptr;
    size_t first = 0;
    size_t records = 0;
    std::vector<uint8_t> descriptors;
    for (auto* list : {&vlrs, &evlrs}) {
        for (size_t i = 0; i < list->size(); ++i) {
            const las::Vlr& v = (*list)[i];
            if (!is_extra_bytes_record(v)) continue;
            if (!home) {
                home = list;
                first = i;
            }
            ++records;
            const size_t whole = v.data.size() - v.data.size() % kExtraBytesDescriptorSize;
            descriptors.insert(descriptors.end(), v.data.begin(), v.data.begin() + static_cast<std::ptrdiff_t>(whole));
        }
    }
    if (records < 2) return;
    if (home == &vlrs && descriptors.size() > kMaxVlrData) return;
    (*home)[first].data = std::move(descriptors);
    // Every other Extra Bytes record lies behind the first one in the lists.
    for (auto* list : {&vlrs, &evlrs}) {
        const size_t from = list == home ? first + 1 : 0;
        list->erase(std::remove_if(list->begin() + static_cast<std::ptrdiff_t>(from), list->end(), is_extra_bytes_record),
                    list->end());
    }
}

// A WKT record made from the header's EPSG codes.
Expected<las::Vlr, CopcError> wkt_from_epsg(const las::Header& input) {
    auto codes = crs::horizontal_and_vertical_epsg(input);
    if (!codes) return unexpected(CopcError::invalid_crs(codes.error().message(), codes.error().debug()));
    auto def = crs::epsg_definition(codes->horizontal);
    if (!def) return unexpected(CopcError::invalid_epsg_code(codes->horizontal));
    las::Vlr w;
    w.user_id = kProjectionUserId;
    w.record_id = kWktRecordId;
    w.data.assign(def->wkt.begin(), def->wkt.end());
    return w;
}

bool is_leap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
bool valid_day_of_year(uint16_t day, uint16_t year) { return day >= 1 && day <= (is_leap(year) ? 366 : 365); }

bool is_normal(double v) { return std::fpclassify(v) == FP_NORMAL; }

// LASzip record: Point14, then RGB14 or RGBNIR14, then Byte14 for extra bytes.
laz::LazVlr laszip_record(uint8_t format, uint16_t extra) {
    laz::LazVlr laz_vlr = laz::LazVlr::from_items(laz::items_for_format(format, extra));
    laz_vlr.compressor = laz::kCompressorLayeredChunked;
    laz_vlr.coder = 0;
    laz_vlr.version_major = 2;
    laz_vlr.version_minor = 2;
    laz_vlr.version_revision = 0;
    laz_vlr.options = 0;
    laz_vlr.chunk_size = laz::kVariableChunkSize;
    laz_vlr.number_of_special_evlrs = -1;
    laz_vlr.offset_to_special_evlrs = -1;
    return laz_vlr;
}

las::Vlr as_record(const laz::LazVlr& laz_vlr) {
    las::Vlr laz_record;
    laz_record.user_id = laz::kLazVlrUserId;
    laz_record.record_id = laz::kLazVlrRecordId;
    laz_record.description = laz::kLazVlrDescription;
    laz_record.data = laz_vlr.serialize();
    return laz_record;
}

// The output's point format: 1 and 3 gain the two bytes of the extended
// record, so extra bytes keep their count.
Expected<uint8_t, CopcError> output_format(const las::Header& h) {
    auto n = h.point_format.to_u8();
    if (!n) return unexpected(CopcError::las(std::move(n).error()));
    switch (*n) {
        case 1: return uint8_t{6};
        case 3: return uint8_t{7};
        case 6:
        case 7:
        case 8: return *n;
        default: return unexpected(CopcError::las("invalid point format: point format " + std::to_string(*n)));
    }
}

}  // namespace

bool is_copc_laz_name(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    const NameParts outer = split_extension(name);
    if (!outer.ext) return false;
    const NameParts inner = split_extension(outer.stem);
    if (!inner.ext) return false;
    if (!utf8::is_valid(outer.stem) || !utf8::is_valid(*outer.ext) || !utf8::is_valid(*inner.ext)) return false;
    return text::equals_ascii_lower(*inner.ext, "copc") && text::equals_ascii_lower(*outer.ext, "laz");
}

Expected<OutputHeader, CopcError> build_output_header(las::Header input) {
    // Kept VLRs, then WKT records moved up from the EVLRs.
    std::vector<las::Vlr> vlrs;
    std::vector<las::Vlr> evlrs;
    std::vector<las::Vlr> moved_wkt;
    bool has_wkt = filter_records(input.vlrs, vlrs, vlrs);
    has_wkt = filter_records(input.evlrs, evlrs, moved_wkt) || has_wkt;
    for (las::Vlr& w : moved_wkt) vlrs.push_back(std::move(w));
    merge_extra_bytes_records(vlrs, evlrs);
    if (!has_wkt) {
        auto w = wkt_from_epsg(input);
        if (!w) return unexpected(std::move(w).error());
        vlrs.push_back(std::move(*w));
    }

    const Bounds& box = input.bounds;
    if (!is_normal(box.max.x - box.min.x) || !is_normal(box.max.y - box.min.y) || !is_normal(box.max.z - box.min.z))
        return unexpected(CopcError::invalid_bounds(box));

    if (auto raw = input.into_raw(); !raw) return unexpected(CopcError::las(std::move(raw).error()));

    las::Header h = std::move(input);
    auto number = output_format(h);
    if (!number) return unexpected(std::move(number).error());
    const uint16_t extra = h.point_format.extra_bytes;
    h.point_format = las::Format::for_number(*number);
    h.point_format.extra_bytes = extra;
    h.point_format.is_compressed = true;
    h.version = {1, 4};
    // Only the GPS-time type and synthetic-return bits describe the points
    // that are kept; the waveform bits would point at data the file lacks.
    h.global_encoding = static_cast<uint16_t>((h.global_encoding & 0x0009) | 0x0010);
    h.generating_software = kGeneratingSoftware;
    if (!valid_day_of_year(h.file_creation_day_of_year, h.file_creation_year)) {
        h.file_creation_day_of_year = 0;
        h.file_creation_year = 0;
    }
    h.number_of_points = 0;
    h.number_of_points_by_return = {};
    h.padding.clear();
    h.vlr_padding.clear();
    h.point_padding.clear();
    h.start_of_waveform_data_packet_record = 0;

    laz::LazVlr laz_vlr = laszip_record(*number, extra);
    h.vlrs.clear();
    h.vlrs.push_back(CopcInfo{}.to_vlr());
    h.vlrs.push_back(as_record(laz_vlr));
    for (las::Vlr& v : vlrs) h.vlrs.push_back(std::move(v));
    h.evlrs = std::move(evlrs);
    return OutputHeader{std::move(h), std::move(laz_vlr)};
}

}  // namespace detail
}  // namespace tevo::copc
