// A test-only writer of LAZ version-1 items, kept apart from the codec's own
// item coders so that a fault shared by the codec's encoder and decoder shows.
// It uses only the coder, the models and the integer compressor of the codec.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tevo/laz/laz.hpp"

namespace tevo::laz::v1_testing {

// One pointwise chunk of `records` laid out by `items` (every item of
// version 1): the first record raw, then the arithmetic code of the others.
std::vector<uint8_t> encode_chunk(std::span<const LazItem> items, std::span<const uint8_t> records);

}  // namespace tevo::laz::v1_testing
