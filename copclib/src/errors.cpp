/*
 * Builds CopcError values and turns them into two kinds of text. Each factory sets the kind
 * through of() and fills only the field that kind reads: text, resolution, bounds, reason,
 * debug_name or epsg. describe_copc_error gives the message meant for users, from fixed strings or
 * the stored text. debug_copc_error gives the kind's name with its payload in parentheses. Both
 * share the helpers that render a format, bounds or invalid-point reason as Name { field: value }
 * text.
 */
#include "tevo/copc/errors.hpp"

#include <fmt/format.h>

#include "tevo/common/numfmt.hpp"
#include "tevo/common/text.hpp"

namespace tevo::copc {

namespace {

// Messages returned by describe_copc_error. Those holding {} are filled at run time with the
// error's payload.
constexpr const char* kClosedWriter = "This writer has already been closed";
constexpr const char* kEmptyCopcFile = "There are no points added to this file";
constexpr const char* kWrongCopcExtension = "The extension of the file to write does not match .copc.laz";
constexpr const char* kInvalidResolution = "The requested error is not possible: {}";
constexpr const char* kCopcInfoVlrNotFound = "The source to be read does not contain a COPC info vlr";
constexpr const char* kEptHierarchyVlrNotFound = "The source to be read does not contain a EPT hierarchy vlr";
constexpr const char* kLasZipVlrNotFound = "laszip vlr not found";
constexpr const char* kEmptyIterator = "The provided iterator for writing points to copc did not contain any points";
constexpr const char* kPointNotAddedToAnyNode = "The point could not be added to any node in the octree";
constexpr const char* kInvalidBounds = "the bounds in the passed in header is not normal: {}";
constexpr const char* kInvalidNodeSize = "the set min or max sizes for point in node is invalid";
constexpr const char* kInvalidEpsgCode =
    "The EPSG code found in the header is not defined in the EPSG definition table";
constexpr const char* kPointNotInBounds = "A point in the iterator was not inside the bounds of the header";
constexpr const char* kPointAttributesDoNotMatch =
    "The point attributes of a point in the iterator don't match the header: {}";

// Spells each kind as its enumerator name for debug_copc_error.
const char* kind_name(CopcErrorKind k) {
    switch (k) {
        case CopcErrorKind::ClosedWriter: return "ClosedWriter";
        case CopcErrorKind::EmptyCopcFile: return "EmptyCopcFile";
        case CopcErrorKind::LasError: return "LasError";
        case CopcErrorKind::LasZipError: return "LasZipError";
        case CopcErrorKind::WrongCopcExtension: return "WrongCopcExtension";
        case CopcErrorKind::InvalidResolution: return "InvalidResolution";
        case CopcErrorKind::Io: return "Io";
        case CopcErrorKind::CopcInfoVlrNotFound: return "CopcInfoVlrNotFound";
        case CopcErrorKind::EptHierarchyVlrNotFound: return "EptHierarchyVlrNotFound";
        case CopcErrorKind::LasZipVlrNotFound: return "LasZipVlrNotFound";
        case CopcErrorKind::EmptyIterator: return "EmptyIterator";
        case CopcErrorKind::PointNotAddedToAnyNode: return "PointNotAddedToAnyNode";
        case CopcErrorKind::InvalidBounds: return "InvalidBounds";
        case CopcErrorKind::InvalidPoint: return "InvalidPoint";
        case CopcErrorKind::InvalidNodeSize: return "InvalidNodeSize";
        case CopcErrorKind::InvalidCrs: return "InvalidCrs";
        case CopcErrorKind::InvalidEPSGCode: return "InvalidEPSGCode";
    }
    // Reached only by a value outside the listed enumerators, which is then named Io.
    return "Io";
}

// Booleans print as true and false in the debug text.
const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// Every other factory starts here, so any field it does not set keeps its default.
CopcError CopcError::of(CopcErrorKind kind) {
    CopcError e;
    e.kind = kind;
    return e;
}
CopcError CopcError::las(std::string text) {
    CopcError e = of(CopcErrorKind::LasError);
    e.text = std::move(text);
    return e;
}
CopcError CopcError::laszip(std::string text) {
    CopcError e = of(CopcErrorKind::LasZipError);
    e.text = std::move(text);
    return e;
}
CopcError CopcError::io(std::string text) {
    CopcError e = of(CopcErrorKind::Io);
    e.text = std::move(text);
    return e;
}
CopcError CopcError::invalid_resolution(double r) {
    CopcError e = of(CopcErrorKind::InvalidResolution);
    e.resolution = r;
    return e;
}
CopcError CopcError::invalid_bounds(const las::Bounds& box) {
    CopcError e = of(CopcErrorKind::InvalidBounds);
    e.bounds = box;
    return e;
}
// Both invalid-point factories share the kind InvalidPoint. reason.kind tells them apart, and only
// the attribute mismatch stores a format.
CopcError CopcError::point_not_in_bounds() {
    CopcError e = of(CopcErrorKind::InvalidPoint);
    e.reason.kind = InvalidPointReason::Kind::PointNotInBounds;
    return e;
}
CopcError CopcError::point_attributes_do_not_match(const las::Format& format) {
    CopcError e = of(CopcErrorKind::InvalidPoint);
    e.reason.kind = InvalidPointReason::Kind::PointAttributesDoNotMatch;
    e.reason.format = format;
    return e;
}
// message feeds the user text. debug_name, when not empty, takes the place of the quoted message
// in the debug text.
CopcError CopcError::invalid_crs(std::string message, std::string debug_name) {
    CopcError e = of(CopcErrorKind::InvalidCrs);
    e.text = std::move(message);
    e.debug_name = std::move(debug_name);
    return e;
}
CopcError CopcError::invalid_epsg_code(uint16_t code) {
    CopcError e = of(CopcErrorKind::InvalidEPSGCode);
    e.epsg = code;
    return e;
}

// Doubled braces print as single braces, so the output reads Format { has_gps_time: true,
// has_color: false, ..., extra_bytes: 0, is_compressed: true }. extra_bytes prints as a number and
// the rest as flags.
std::string debug_format(const las::Format& f) {
    return fmt::format(
        "Format {{ has_gps_time: {}, has_color: {}, is_extended: {}, has_waveform: {}, has_nir: {}, "
        "extra_bytes: {}, is_compressed: {} }}",
        flag(f.has_gps_time), flag(f.has_color), flag(f.is_extended), flag(f.has_waveform), flag(f.has_nir),
        f.extra_bytes, flag(f.is_compressed));
}

// Each coordinate goes through numfmt::debug, the same form debug_copc_error uses for a
// resolution.
std::string debug_bounds(const las::Bounds& b) {
    return fmt::format("Bounds {{ min: Vector {{ x: {}, y: {}, z: {} }}, max: Vector {{ x: {}, y: {}, z: {} }} }}",
                       numfmt::debug(b.min.x), numfmt::debug(b.min.y), numfmt::debug(b.min.z), numfmt::debug(b.max.x),
                       numfmt::debug(b.max.y), numfmt::debug(b.max.z));
}

// Any reason other than PointNotInBounds is rendered as an attribute mismatch carrying its format.
std::string debug_invalid_point_reason(const InvalidPointReason& r) {
    if (r.kind == InvalidPointReason::Kind::PointNotInBounds) return "PointNotInBounds";
    return "PointAttributesDoNotMatch(" + debug_format(r.format) + ")";
}

// Kinds with stored text return it unchanged. The rest use the fixed messages, with the payload
// formatted into those that have a slot.
std::string describe_copc_error(const CopcError& e) {
    switch (e.kind) {
        case CopcErrorKind::ClosedWriter: return kClosedWriter;
        case CopcErrorKind::EmptyCopcFile: return kEmptyCopcFile;
        case CopcErrorKind::LasError:
        case CopcErrorKind::LasZipError:
        case CopcErrorKind::Io:
        case CopcErrorKind::InvalidCrs: return e.text;
        case CopcErrorKind::WrongCopcExtension: return kWrongCopcExtension;
        case CopcErrorKind::InvalidResolution:
            // fmt::runtime lets a format string held in a variable be used. It is then checked
            // when formatted, not when compiled.
            return fmt::format(fmt::runtime(kInvalidResolution), numfmt::shortest(e.resolution));
        case CopcErrorKind::CopcInfoVlrNotFound: return kCopcInfoVlrNotFound;
        case CopcErrorKind::EptHierarchyVlrNotFound: return kEptHierarchyVlrNotFound;
        case CopcErrorKind::LasZipVlrNotFound: return kLasZipVlrNotFound;
        case CopcErrorKind::EmptyIterator: return kEmptyIterator;
        case CopcErrorKind::PointNotAddedToAnyNode: return kPointNotAddedToAnyNode;
        case CopcErrorKind::InvalidBounds: return fmt::format(fmt::runtime(kInvalidBounds), debug_bounds(e.bounds));
        case CopcErrorKind::InvalidPoint:
            // InvalidPoint picks its message by reason. A point outside the bounds has no payload,
            // and a mismatch shows the format.
            if (e.reason.kind == InvalidPointReason::Kind::PointNotInBounds) return kPointNotInBounds;
            return fmt::format(fmt::runtime(kPointAttributesDoNotMatch), debug_format(e.reason.format));
        case CopcErrorKind::InvalidNodeSize: return kInvalidNodeSize;
        case CopcErrorKind::InvalidEPSGCode: return kInvalidEpsgCode;
    }
    // Reached only by a kind value outside the switch, which falls back to the stored text.
    return e.text;
}

// Kinds with a payload print as Name(payload). LAS, LASzip and I/O errors put their text through
// text::quoted inside the parentheses.
std::string debug_copc_error(const CopcError& e) {
    const std::string name = kind_name(e.kind);
    switch (e.kind) {
        case CopcErrorKind::LasError:
        case CopcErrorKind::LasZipError:
        case CopcErrorKind::Io: return name + "(" + text::quoted(e.text) + ")";
        case CopcErrorKind::InvalidCrs:
            return name + "(" + (e.debug_name.empty() ? text::quoted(e.text) : e.debug_name) + ")";
        case CopcErrorKind::InvalidResolution: return name + "(" + numfmt::debug(e.resolution) + ")";
        case CopcErrorKind::InvalidBounds: return name + "(" + debug_bounds(e.bounds) + ")";
        case CopcErrorKind::InvalidPoint: return name + "(" + debug_invalid_point_reason(e.reason) + ")";
        case CopcErrorKind::InvalidEPSGCode: return name + "(" + std::to_string(e.epsg) + ")";
        // Kinds without a payload print their name alone.
        default: return name;
    }
}

}  // namespace tevo::copc
