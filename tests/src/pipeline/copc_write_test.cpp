#include "tevo/pipeline/copc_write.hpp"

#include <gtest/gtest.h>

namespace tevo::pipeline {
namespace {

using copc::CopcError;
using copc::CopcErrorKind;

TEST(SkippedPointsOutsideBounds, DecidedByKindNeverByText) {
    // Errors of other kinds may carry the words of the bounds error in a
    // wrapped text: they stay failures.
    const std::pair<CopcError, bool> cases[] = {
        {CopcError::point_not_in_bounds(), true},
        {CopcError::point_attributes_do_not_match(las::Format{}), false},
        {CopcError::of(CopcErrorKind::EmptyCopcFile), false},
        {CopcError::io("A point in the iterator was not inside the bounds of the header"), false},
        {CopcError::las("PointNotInBounds"), false},
    };
    for (const auto& [error, skipped] : cases)
        EXPECT_EQ(skipped_points_outside_bounds(error), skipped) << copc::debug_copc_error(error);
}

}  // namespace
}  // namespace tevo::pipeline
