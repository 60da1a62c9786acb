// The COPC write at the end of a long run (conversion, classification): what
// the writer's result means for the run.
#pragma once

#include "tevo/copc/errors.hpp"

namespace tevo::pipeline {

// Whether a write error only tells that points outside the header's bounds
// were left out: the file is complete, and the run warns instead of failing.
bool skipped_points_outside_bounds(const copc::CopcError& error);

}  // namespace tevo::pipeline
