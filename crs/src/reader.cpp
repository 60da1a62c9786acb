/*
 * Finds the EPSG codes of a LAS file's coordinate system in its projection records, whose user id
 * is "LASF_Projection" in any letter case. A WKT record is parsed by a small recursive-descent
 * parser into a tree, and the code is taken from the horizontal element's own authority entry,
 * with an optional vertical code from a compound. A GeoTIFF key directory is decoded into keys;
 * the projected key is tried before the geographic one, and the vertical key is optional. The
 * public entry prefers WKT, falls back to the GeoTIFF keys when the WKT cannot be read, and maps
 * every other outcome onto a CrsError kind.
 */
#include "tevo/crs/reader.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <string_view>

#include "tevo/common/bytes.hpp"
#include "tevo/common/text.hpp"

namespace tevo::crs {

// The texts match those listed with the enum; the trailing return is reached only for a value
// outside the enumeration.
std::string CrsError::message() const {
    switch (kind) {
        case Kind::NoCrsVlrs: return "The header does not contain any CRS VLRs";
        case Kind::UserDefinedCrs: return "Parsing of User Defined CRS not implemented";
        case Kind::UnparsableWkt: return "Unable to parse the found WKT-CRS (E)VLR";
        case Kind::UnparsableGeotiff: return "Unable to parse the found Geotiff (E)VLR(s)";
        case Kind::InvalidGeotiffKey: return "Invalid key for Geotiff data";
        case Kind::GeotiffStringOrDouble:
            return "The CRS parser does not handle CRS's defined by Geotiff String and Double data";
    }
    return {};
}

// The trailing return is reached only for a value outside the enumeration.
std::string CrsError::debug() const {
    switch (kind) {
        case Kind::NoCrsVlrs: return "NoCrsVlrs";
        case Kind::UserDefinedCrs: return "UserDefinedCrs";
        case Kind::UnparsableWkt: return "UnparsableWkt";
        case Kind::UnparsableGeotiff: return "UnparsableGeotiff";
        case Kind::InvalidGeotiffKey: return "InvalidGeotiffKey";
        case Kind::GeotiffStringOrDouble: return "GeotiffStringOrDouble";
    }
    return {};
}

namespace {

constexpr uint16_t kWktRecord = 2112;
constexpr uint16_t kGeoKeyDirectory = 34735;
constexpr uint16_t kGeoDoubleParams = 34736;
constexpr uint16_t kGeoAsciiParams = 34737;

constexpr uint16_t kGeographicTypeGeoKey = 2048;
constexpr uint16_t kProjectedCsTypeGeoKey = 3072;
constexpr uint16_t kVerticalCsTypeGeoKey = 4096;
// The GeoTIFF value for a system spelled out by parameters instead of a code.
constexpr uint16_t kUserDefined = 32767;

using Codes = Expected<EpsgCodes, CrsError>;

Unexpected<CrsError> fail(CrsError::Kind kind) { return unexpected(CrsError{kind}); }

// The match ignores letter case, so "LASF_Projection" and "lasf_projection" both count.
bool is_projection_user_id(std::string_view id) { return text::equals_ascii_lower(id, "lasf_projection"); }

// The first projection record with this id, VLRs before EVLRs.
const las::Vlr* find_record(const std::vector<las::Vlr>& vlrs, const std::vector<las::Vlr>& evlrs, uint16_t record_id) {
    // The first match wins; later records with the same id are ignored.
    for (const auto* list : {&vlrs, &evlrs}) {
        for (const auto& v : *list) {
            if (v.record_id == record_id && is_projection_user_id(v.user_id)) return &v;
        }
    }
    return nullptr;
}

// ---- WKT ------------------------------------------------------------------

// A WKT element: KEYWORD[arg, arg, ...]; an argument is a quoted text, a bare
// token (number or enumeration) or a nested element.
struct WktNode {
    std::string keyword;
    // Texts and children are kept apart, so their order relative to each other is lost; only the
    // order within each list survives.
    std::vector<std::string> texts;  // quoted and bare arguments, in order
    std::vector<WktNode> children;
};

class WktParser {
public:
    // Holds a view, so the text must outlive the parser.
    explicit WktParser(std::string_view text) : s_(text) {}

    // The whole input must be one element with at most surrounding whitespace; anything after it
    // fails the parse.
    bool parse(WktNode& root) {
        skip_space();
        if (!element(root, 0)) return false;
        skip_space();
        return pos_ == s_.size();
    }

private:
    // Deeper nesting than any real system signals garbage; the limit also keeps
    // the recursion bounded.
    static constexpr int kMaxDepth = 64;

    bool element(WktNode& node, int depth) {
        // The root is depth 0; an element nested deeper than 64 fails.
        if (depth > kMaxDepth) return false;
        const size_t start = pos_;
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
        if (pos_ == start) return false;
        node.keyword.assign(s_.substr(start, pos_ - start));
        std::transform(node.keyword.begin(), node.keyword.end(), node.keyword.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        skip_space();
        // Either bracket may open an element, but it must be closed by its own partner: "X[1)"
        // fails.
        if (pos_ >= s_.size() || (s_[pos_] != '[' && s_[pos_] != '(')) return false;
        const char close = s_[pos_] == '[' ? ']' : ')';
        ++pos_;
        // An empty list "X[]" fails: the closer reaches the bare-token branch, which takes nothing
        // and returns false.
        for (;;) {
            skip_space();
            if (pos_ >= s_.size()) return false;
            const char c = s_[pos_];
            if (c == '"') {
                std::string text;
                if (!quoted(text)) return false;
                node.texts.push_back(std::move(text));
            } else if (std::isalpha(static_cast<unsigned char>(c))) {
                // A nested element, or a bare enumeration such as NORTH.
                const size_t mark = pos_;
                // Looks past the identifier and any spaces without moving pos_: a bracket there
                // makes it a nested element, which re-reads the keyword from the same place;
                // otherwise it is a bare text such as EAST.
                size_t end = pos_;
                while (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) ++end;
                size_t look = end;
                while (look < s_.size() && std::isspace(static_cast<unsigned char>(s_[look]))) ++look;
                if (look < s_.size() && (s_[look] == '[' || s_[look] == '(')) {
                    node.children.emplace_back();
                    if (!element(node.children.back(), depth + 1)) return false;
                } else {
                    node.texts.emplace_back(s_.substr(mark, end - mark));
                    pos_ = end;
                }
            } else {
                // Numbers and other tokens run up to a comma, a closer or whitespace, e.g.
                // "-122.5".
                const size_t mark = pos_;
                while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != ']' && s_[pos_] != ')' &&
                       !std::isspace(static_cast<unsigned char>(s_[pos_])))
                    ++pos_;
                if (pos_ == mark) return false;
                node.texts.emplace_back(s_.substr(mark, pos_ - mark));
            }
            skip_space();
            if (pos_ >= s_.size()) return false;
            // After each argument only a comma or the matching closer may follow; a trailing comma
            // as in "X[1,]" fails on the next argument.
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == close) {
                ++pos_;
                return true;
            }
            return false;
        }
    }

    // A doubled quote inside a quoted text stands for one quote.
    bool quoted(std::string& out) {
        // Skips the opening quote; a text with no closing quote fails, and "a""b" yields a"b.
        ++pos_;
        for (;;) {
            if (pos_ >= s_.size()) return false;
            if (s_[pos_] == '"') {
                if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '"') {
                    out.push_back('"');
                    pos_ += 2;
                    continue;
                }
                ++pos_;
                return true;
            }
            out.push_back(s_[pos_++]);
        }
    }

    void skip_space() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

// An exact match, so callers pass uppercased keywords.
bool is_one_of(const std::string& keyword, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), keyword) != names.end();
}

// Geocentric keywords count as horizontal here too.
bool is_horizontal(const WktNode& n) {
    return is_one_of(n.keyword, {"PROJCS", "GEOGCS", "GEOCCS", "PROJCRS", "PROJECTEDCRS", "GEOGCRS", "GEOGRAPHICCRS",
                                 "GEODCRS", "GEODETICCRS"});
}

bool is_vertical(const WktNode& n) { return is_one_of(n.keyword, {"VERT_CS", "VERTCRS", "VERTICALCRS"}); }

bool is_compound(const WktNode& n) { return is_one_of(n.keyword, {"COMPD_CS", "COMPOUNDCRS"}); }

// The whole text must be digits: "4326" passes, while "", "4326a", "-1", "0" and "70000" are
// rejected.
bool parse_code(std::string_view text, uint16_t& code) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    if (value == 0 || value > 65535) return false;
    code = static_cast<uint16_t>(value);
    return true;
}

// The EPSG code of the element itself: its own AUTHORITY (WKT 1) or ID (WKT 2),
// never one of a nested datum, unit or base system.
bool own_epsg_code(const WktNode& n, uint16_t& code) {
    // Only direct children are examined, so the code of a nested base system or datum is never
    // taken; the first EPSG entry wins and authorities are compared without case.
    for (const auto& child : n.children) {
        if (child.keyword != "AUTHORITY" && child.keyword != "ID") continue;
        // AUTHORITY["EPSG","32610"] and ID["EPSG",32610] both give texts "EPSG" and "32610", since
        // quoted and bare arguments share one list.
        if (child.texts.size() < 2) continue;
        std::string authority = child.texts[0];
        std::transform(authority.begin(), authority.end(), authority.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (authority == "EPSG" && parse_code(child.texts[1], code)) return true;
    }
    return false;
}

Codes codes_from_wkt(const las::Vlr& record) {
    // Trailing null bytes are dropped before parsing; only trailing ones.
    std::string_view text(reinterpret_cast<const char*>(record.data.data()), record.data.size());
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    WktNode root;
    if (!WktParser(text).parse(root)) return fail(CrsError::Kind::UnparsableWkt);

    const WktNode* horizontal = nullptr;
    const WktNode* vertical = nullptr;
    // Only the first horizontal and first vertical among the compound's direct children are used;
    // a bare vertical root leaves no horizontal and fails below.
    if (is_compound(root)) {
        for (const auto& child : root.children) {
            if (!horizontal && is_horizontal(child)) horizontal = &child;
            if (!vertical && is_vertical(child)) vertical = &child;
        }
    } else if (is_horizontal(root)) {
        horizontal = &root;
    }
    EpsgCodes codes;
    // A horizontal element without its own EPSG code fails the same way as unreadable text.
    if (!horizontal || !own_epsg_code(*horizontal, codes.horizontal)) return fail(CrsError::Kind::UnparsableWkt);
    uint16_t v = 0;
    // The vertical code is optional: a vertical element without a readable EPSG code is simply
    // left out.
    if (vertical && own_epsg_code(*vertical, v)) codes.vertical = v;
    return codes;
}

// ---- GeoTIFF --------------------------------------------------------------

struct GeoKey {
    // Key id, location (0 or a GeoTIFF tag), count, and the value itself or an offset into the
    // location's data.
    uint16_t id, location, count, value;
};

struct GeoKeys {
    // Kept whole because keys stored in the directory point into it by index.
    std::vector<uint16_t> shorts;  // the whole directory, for keys stored in it
    std::vector<GeoKey> keys;
    // Point into the caller's record lists and stay valid only as long as those.
    const las::Vlr* doubles = nullptr;
    const las::Vlr* ascii = nullptr;

    const GeoKey* find(uint16_t id) const {
        for (const auto& k : keys)
            if (k.id == id) return &k;
        return nullptr;
    }
};

bool read_directory(const las::Vlr& record, GeoKeys& out) {
    const auto& d = record.data;
    // An odd trailing byte is dropped.
    out.shorts.resize(d.size() / 2);
    for (size_t i = 0; i < out.shorts.size(); ++i) out.shorts[i] = bytes::load<uint16_t>(d.data() + 2 * i);
    // Header: version, revision, minor revision, number of keys.
    if (out.shorts.size() < 4) return false;
    const size_t n = out.shorts[3];
    // For example n = 3 needs 4 + 12 = 16 shorts (32 bytes); shorts after the keys are allowed and
    // hold directory-stored values.
    if (out.shorts.size() < 4 + 4 * n) return false;
    out.keys.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const uint16_t* k = &out.shorts[4 + 4 * i];
        out.keys.push_back({k[0], k[1], k[2], k[3]});
    }
    return true;
}

// One code key: nothing when absent or undefined (0), the code, or the error
// that its storage calls for.
Expected<std::optional<uint16_t>, CrsError> code_key(const GeoKeys& g, uint16_t id) {
    const GeoKey* k = g.find(id);
    if (!k) return std::optional<uint16_t>{};
    uint16_t value = 0;
    switch (k->location) {
        // Location 0 keeps the value in the key itself.
        case 0: value = k->value; break;
        case kGeoKeyDirectory:
            // The value is an index into the whole directory; only the first of count shorts is
            // read.
            if (k->count < 1 || static_cast<size_t>(k->value) >= g.shorts.size())
                return fail(CrsError::Kind::InvalidGeotiffKey);
            value = g.shorts[k->value];
            break;
        // A reference is bounds-checked (offsets in 8-byte doubles, or in bytes for text) so a
        // malformed one is InvalidGeotiffKey; a well-formed one still fails, as codes are never
        // read from these records.
        case kGeoDoubleParams:
            if (!g.doubles || (static_cast<size_t>(k->value) + k->count) * 8 > g.doubles->data.size())
                return fail(CrsError::Kind::InvalidGeotiffKey);
            return fail(CrsError::Kind::GeotiffStringOrDouble);
        case kGeoAsciiParams:
            if (!g.ascii || static_cast<size_t>(k->value) + k->count > g.ascii->data.size())
                return fail(CrsError::Kind::InvalidGeotiffKey);
            return fail(CrsError::Kind::GeotiffStringOrDouble);
        // Any other location is invalid.
        default: return fail(CrsError::Kind::InvalidGeotiffKey);
    }
    // 32767 means user defined and fails; 0 counts as absent.
    if (value == kUserDefined) return fail(CrsError::Kind::UserDefinedCrs);
    if (value == 0) return std::optional<uint16_t>{};
    return std::optional<uint16_t>{value};
}

Codes codes_from_geotiff(const las::Vlr& directory, const std::vector<las::Vlr>& vlrs,
                         const std::vector<las::Vlr>& evlrs) {
    GeoKeys g;
    if (!read_directory(directory, g)) return fail(CrsError::Kind::UnparsableGeotiff);
    g.doubles = find_record(vlrs, evlrs, kGeoDoubleParams);
    g.ascii = find_record(vlrs, evlrs, kGeoAsciiParams);

    // A projected system names its base geographic system too; the projected
    // one is the horizontal system of the points.
    std::optional<uint16_t> horizontal;
    // An error in the projected key stops the search even if the geographic key would have been
    // readable; an absent or zero projected key falls through to the geographic one.
    for (uint16_t id : {kProjectedCsTypeGeoKey, kGeographicTypeGeoKey}) {
        auto code = code_key(g, id);
        if (!code) return unexpected(code.error());
        if (*code) {
            horizontal = *code;
            break;
        }
    }
    // With no code, any key stored in the doubles or ASCII records gives GeotiffStringOrDouble;
    // otherwise, including a directory with no keys at all, the result is UserDefinedCrs.
    if (!horizontal) {
        // No code: the system is spelled out by parameters.
        for (const auto& k : g.keys) {
            if (k.location == kGeoDoubleParams || k.location == kGeoAsciiParams)
                return fail(CrsError::Kind::GeotiffStringOrDouble);
        }
        return fail(CrsError::Kind::UserDefinedCrs);
    }
    EpsgCodes codes{*horizontal, std::nullopt};
    // The vertical code is extra information: a defect there must not cost the
    // horizontal answer.
    if (auto v = code_key(g, kVerticalCsTypeGeoKey); v && *v) codes.vertical = **v;
    return codes;
}

}  // namespace

Expected<EpsgCodes, CrsError> horizontal_and_vertical_epsg(const std::vector<las::Vlr>& vlrs,
                                                           const std::vector<las::Vlr>& evlrs) {
    const las::Vlr* wkt = find_record(vlrs, evlrs, kWktRecord);
    const las::Vlr* directory = find_record(vlrs, evlrs, kGeoKeyDirectory);
    if (wkt) {
        auto codes = codes_from_wkt(*wkt);
        // A WKT result is returned when it succeeds or when no directory exists; if the keys also
        // fail, the WKT error is reported, not theirs.
        if (codes || !directory) return codes;
        // A file may carry both forms; a WKT we cannot read leaves the keys.
        auto from_keys = codes_from_geotiff(*directory, vlrs, evlrs);
        if (from_keys) return from_keys;
        return codes;
    }
    if (directory) return codes_from_geotiff(*directory, vlrs, evlrs);
    // Parameter records without a directory are reported as unparsable GeoTIFF rather than as
    // absent.
    if (find_record(vlrs, evlrs, kGeoDoubleParams) || find_record(vlrs, evlrs, kGeoAsciiParams))
        return fail(CrsError::Kind::UnparsableGeotiff);
    return fail(CrsError::Kind::NoCrsVlrs);
}

Expected<EpsgCodes, CrsError> horizontal_and_vertical_epsg(const las::Header& header) {
    return horizontal_and_vertical_epsg(header.vlrs, header.evlrs);
}

}  // namespace tevo::crs
