// The close of a COPC writer: everything after placement, up to a file that
// only needs committing.
#pragma once

#include "tevo/copc/writer.hpp"

namespace tevo::copc::detail {

struct WriterState;

// Compresses what is still buffered, writes chunk table, hierarchy and the
// kept EVLRs, and rewrites the header block and the COPC info record.
CopcStatus close_file(WriterState& s);

}  // namespace tevo::copc::detail
