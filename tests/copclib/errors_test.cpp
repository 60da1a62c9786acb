/*
 * Checks how each CopcError is turned into text: describe_copc_error gives the message a user
 * reads, and debug_copc_error gives a variant-style form that names the kind and shows its
 * payload. A table of errors, built through the factory functions, is compared against both
 * renderings. Other tests check three more things: which message carries the phrase callers look
 * for, how doubles inside bounds are printed, and that quotes and newlines in wrapped text are
 * escaped in the debug form.
 */
#include "tevo/copc/errors.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tevo::copc {
namespace {

// Format with GPS time, color, extended and compressed set; the expected strings below show every
// other flag at false and extra_bytes at 0.
las::Format format7() {
    las::Format f;
    f.has_gps_time = true;
    f.has_color = true;
    f.is_extended = true;
    f.is_compressed = true;
    return f;
}

TEST(CopcError, MessagesAndVariantNames) {
    // Equal min and max z give a box of zero height, the "not normal" bounds case.
    las::Bounds flat;
    flat.min = {0, 0, 5};
    flat.max = {10, 4, 5};
    struct Case {
        CopcError error;
        const char* message;
        const char* debug;
    };
    // The two renderings differ for payloads: the message prints a resolution of 0 as "0", while
    // the debug form prints "0.0" and wraps text payloads in quotes.
    const Case cases[] = {
        {CopcError::of(CopcErrorKind::ClosedWriter), "This writer has already been closed", "ClosedWriter"},
        {CopcError::of(CopcErrorKind::EmptyCopcFile), "There are no points added to this file", "EmptyCopcFile"},
        {CopcError::las("invalid point format: point format 0"), "invalid point format: point format 0",
         "LasError(\"invalid point format: point format 0\")"},
        {CopcError::laszip("unknown item"), "unknown item", "LasZipError(\"unknown item\")"},
        {CopcError::of(CopcErrorKind::WrongCopcExtension),
         "The extension of the file to write does not match .copc.laz", "WrongCopcExtension"},
        {CopcError::invalid_resolution(0), "The requested error is not possible: 0", "InvalidResolution(0.0)"},
        {CopcError::invalid_resolution(-1.5), "The requested error is not possible: -1.5", "InvalidResolution(-1.5)"},
        {CopcError::invalid_resolution(std::numeric_limits<double>::infinity()),
         "The requested error is not possible: inf", "InvalidResolution(inf)"},
        {CopcError::io("failed to fill whole buffer"), "failed to fill whole buffer",
         "Io(\"failed to fill whole buffer\")"},
        {CopcError::of(CopcErrorKind::CopcInfoVlrNotFound), "The source to be read does not contain a COPC info vlr",
         "CopcInfoVlrNotFound"},
        {CopcError::of(CopcErrorKind::EptHierarchyVlrNotFound),
         "The source to be read does not contain a EPT hierarchy vlr", "EptHierarchyVlrNotFound"},
        {CopcError::of(CopcErrorKind::LasZipVlrNotFound), "laszip vlr not found", "LasZipVlrNotFound"},
        {CopcError::of(CopcErrorKind::EmptyIterator),
         "The provided iterator for writing points to copc did not contain any points", "EmptyIterator"},
        {CopcError::of(CopcErrorKind::PointNotAddedToAnyNode), "The point could not be added to any node in the octree",
         "PointNotAddedToAnyNode"},
        {CopcError::invalid_bounds(flat),
         "the bounds in the passed in header is not normal: Bounds { min: Vector { x: 0.0, y: 0.0, z: 5.0 }, "
         "max: Vector { x: 10.0, y: 4.0, z: 5.0 } }",
         "InvalidBounds(Bounds { min: Vector { x: 0.0, y: 0.0, z: 5.0 }, max: Vector { x: 10.0, y: 4.0, z: 5.0 } })"},
        {CopcError::point_not_in_bounds(), "A point in the iterator was not inside the bounds of the header",
         "InvalidPoint(PointNotInBounds)"},
        {CopcError::point_attributes_do_not_match(format7()),
         "The point attributes of a point in the iterator don't match the header: Format { has_gps_time: true, "
         "has_color: true, is_extended: true, has_waveform: false, has_nir: false, extra_bytes: 0, "
         "is_compressed: true }",
         "InvalidPoint(PointAttributesDoNotMatch(Format { has_gps_time: true, has_color: true, is_extended: "
         "true, has_waveform: false, has_nir: false, extra_bytes: 0, is_compressed: true }))"},
        {CopcError::of(CopcErrorKind::InvalidNodeSize), "the set min or max sizes for point in node is invalid",
         "InvalidNodeSize"},
        {CopcError::invalid_crs("The header does not contain any CRS VLRs", "NoCrsVlrs"),
         "The header does not contain any CRS VLRs", "InvalidCrs(NoCrsVlrs)"},
        {CopcError::invalid_epsg_code(4326),
         "The EPSG code found in the header is not defined in the EPSG definition table", "InvalidEPSGCode(4326)"},
    };
    // Every case must match both renderings; a mismatch in one does not stop the check of the
    // other.
    for (const Case& c : cases) {
        EXPECT_EQ(describe_copc_error(c.error), c.message);
        EXPECT_EQ(debug_copc_error(c.error), c.debug);
    }
}

TEST(CopcError, OnlyPointNotInBoundsReadsAsAWarning) {
    // Callers treat a writer result containing this phrase as a completed file.
    for (int k = 0; k <= static_cast<int>(CopcErrorKind::InvalidEPSGCode); ++k) {
        CopcError e = CopcError::of(static_cast<CopcErrorKind>(k));
        // InvalidPoint is skipped here; its two variants come from their own factories below, and
        // only PointNotInBounds may carry the phrase.
        if (e.kind == CopcErrorKind::InvalidPoint) continue;
        EXPECT_EQ(describe_copc_error(e).find("not inside the bounds"), std::string::npos) << k;
    }
    EXPECT_NE(describe_copc_error(CopcError::point_not_in_bounds()).find("not inside the bounds"), std::string::npos);
    EXPECT_EQ(describe_copc_error(CopcError::point_attributes_do_not_match(format7())).find("not inside the bounds"),
              std::string::npos);
}

// Large and tiny magnitudes come out in exponent form (1e16, -1e-5), negative zero keeps its sign
// as -0.0, and ordinary fractions stay plain.
TEST(CopcError, BoundsNumbersUseTheDiagnosticForm) {
    las::Bounds b;
    b.min = {1e16, 0.25, -0.00001};
    b.max = {1e300, -0.0, 123456.5};
    EXPECT_EQ(debug_bounds(b),
              "Bounds { min: Vector { x: 1e16, y: 0.25, z: -1e-5 }, max: Vector { x: 1e300, y: -0.0, z: 123456.5 } }");
}

// The quotes and the newline inside the text are escaped, so the diagnostic keeps to one line.
TEST(CopcError, WrappedTextsStayOnOneLineInDiagnostics) {
    EXPECT_EQ(debug_copc_error(CopcError::io("a \"b\"\nc")), "Io(\"a \\\"b\\\"\\nc\")");
}

}  // namespace
}  // namespace tevo::copc
