// CrsOptions: the three optional EPSG codes with which the page asks a
// conversion to keep, assign, extend or reproject a coordinate system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tevo/app/app_handle.hpp"
#include "tevo/common/expected.hpp"

namespace tevo::convert {

struct CrsOptions {
    std::optional<uint16_t> source_epsg;    // sourceEpsg
    std::optional<uint16_t> target_epsg;    // targetEpsg
    std::optional<uint16_t> vertical_epsg;  // verticalEpsg

    bool operator==(const CrsOptions&) const = default;
};

// From a JSON object (keys "sourceEpsg", "targetEpsg", "verticalEpsg", others
// ignored) or an array of exactly three codes; the description of the fault
// otherwise, in the JSON reader's wording.
Expected<CrsOptions, std::string> decode_crs_options(const app::Json& value);

}  // namespace tevo::convert
