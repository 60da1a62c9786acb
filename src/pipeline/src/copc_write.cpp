#include "tevo/pipeline/copc_write.hpp"

namespace tevo::pipeline {

bool skipped_points_outside_bounds(const copc::CopcError& error) {
    return error.kind == copc::CopcErrorKind::InvalidPoint &&
           error.reason.kind == copc::InvalidPointReason::Kind::PointNotInBounds;
}

}  // namespace tevo::pipeline
