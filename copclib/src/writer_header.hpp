// Header building of the COPC writer: the output name check, the record
// filter, the output header and the LASzip record.
#pragma once

#include <string>
#include <vector>

#include "tevo/common/expected.hpp"
#include "tevo/copc/errors.hpp"
#include "tevo/las/header.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::copc::detail {

// True for a name that ends in ".copc.laz", letter case ignored.
bool is_copc_laz_name(std::string path);

struct OutputHeader {
    las::Header header;
    laz::LazVlr laz_vlr;
};

// The header a COPC file of these points starts with: LAS 1.4, point format
// 6, 7 or 8, compressed, with the COPC info and LASzip records first, the
// kept VLRs after them (a WKT record, corrected or made from the EPSG codes,
// among them) and the kept EVLRs. Its LASzip record comes back apart.
Expected<OutputHeader, CopcError> build_output_header(las::Header input);

}  // namespace tevo::copc::detail
