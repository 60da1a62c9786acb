// Compound coordinate systems built with PROJ: the horizontal part of a system
// given as WKT (1 or 2, itself compound or not) joined to a vertical system.
#pragma once

#include <string>
#include <string_view>

#include "tevo/common/expected.hpp"

namespace tevo::crs {

enum class JoinError {
    UnreadableHorizontal,  // PROJ cannot read the text as a coordinate system
    NoHorizontal,          // a vertical system alone: nothing to join to
    Unjoinable,            // geocentric and the like; or no WKT reads back as the pair
};

// WKT of COMPD_CS["<horizontal name> + <vertical name>", horizontal, vertical]:
// WKT 1 as LAS files carry it when that reads back in PROJ as the same pair,
// else WKT 2. A compound input gives its horizontal part; a 3D horizontal
// system is taken as its 2D form. The vertical text must name a vertical
// system. Any thread.
Expected<std::string, JoinError> join_vertical(std::string_view horizontal_wkt, std::string_view vertical_wkt);

}  // namespace tevo::crs
