// The COPC container's errors: 17 kinds, each with a fixed English message
// (or the wrapped library's own text) and a variant-name rendering for
// diagnostics.
#pragma once

#include <cstdint>
#include <string>

#include "tevo/las/format.hpp"
#include "tevo/las/header.hpp"

namespace tevo::copc {

enum class CopcErrorKind : uint8_t {
    ClosedWriter,
    EmptyCopcFile,
    LasError,
    LasZipError,
    WrongCopcExtension,
    InvalidResolution,
    Io,
    CopcInfoVlrNotFound,
    EptHierarchyVlrNotFound,
    LasZipVlrNotFound,
    EmptyIterator,
    PointNotAddedToAnyNode,
    InvalidBounds,
    InvalidPoint,
    InvalidNodeSize,
    InvalidCrs,
    InvalidEPSGCode,
};

struct InvalidPointReason {
    enum class Kind : uint8_t { PointNotInBounds, PointAttributesDoNotMatch };
    Kind kind = Kind::PointNotInBounds;
    las::Format format;  // PointAttributesDoNotMatch: the writer header's format

    bool operator==(const InvalidPointReason&) const = default;
};

// One error value. Only the payload field that belongs to `kind` is meaningful.
struct CopcError {
    CopcErrorKind kind = CopcErrorKind::Io;
    // LasError, LasZipError, Io, InvalidCrs: the wrapped error's text.
    // InvalidCrs also keeps the reader's variant name in `debug_name`.
    std::string text;
    std::string debug_name;
    double resolution = 0;      // InvalidResolution
    las::Bounds bounds;         // InvalidBounds
    InvalidPointReason reason;  // InvalidPoint
    uint16_t epsg = 0;          // InvalidEPSGCode

    bool operator==(const CopcError&) const = default;

    static CopcError of(CopcErrorKind kind);  // a kind without payload
    static CopcError las(std::string text);
    static CopcError laszip(std::string text);
    static CopcError io(std::string text);
    static CopcError invalid_resolution(double r);
    static CopcError invalid_bounds(const las::Bounds& box);
    static CopcError point_not_in_bounds();
    static CopcError point_attributes_do_not_match(const las::Format& format);
    static CopcError invalid_crs(std::string message, std::string debug_name);
    static CopcError invalid_epsg_code(uint16_t code);
};

// The message that callers put into their own texts.
std::string describe_copc_error(const CopcError& e);
// The variant name, with the payload in parentheses: InvalidNodeSize,
// InvalidEPSGCode(4326), InvalidPoint(PointNotInBounds).
std::string debug_copc_error(const CopcError& e);
std::string debug_invalid_point_reason(const InvalidPointReason& r);
// Bounds { min: Vector { x: 0.0, y: 0.0, z: 5.0 }, max: Vector { ... } }
std::string debug_bounds(const las::Bounds& b);
// Format { has_gps_time: true, has_color: ..., is_compressed: true }
std::string debug_format(const las::Format& f);

}  // namespace tevo::copc
