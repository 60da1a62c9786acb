// Header building of the COPC writer: the output name check, the record
// filter, the output header and the LASzip record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tevo/common/expected.hpp"
#include "tevo/copc/errors.hpp"
#include "tevo/las/header.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::copc {

// WKT record data with a missing vertical datum type filled in ("2005,"
// behind the datum's name); anything else comes back unchanged.
std::vector<uint8_t> patch_vertical_datum_type(const std::vector<uint8_t>& data);

namespace detail {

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

}  // namespace detail
}  // namespace tevo::copc
