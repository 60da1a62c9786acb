// The LASzip record configurations laz_chunk_fuzz picks from with its first
// input byte; the seed generator writes one chunk for each.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "tevo/laz/laz.hpp"

namespace tevo::fuzz {

struct LazConfig {
    uint8_t format;
    uint16_t extra_bytes;
    laz::DecodeScope scope;
    uint16_t item_version = 0;  // 1: the pointwise items of version 1; 0: what our writers write
};

inline constexpr auto kAll = laz::DecodeScope::AllFields;
inline constexpr auto kXyz = laz::DecodeScope::CoordinatesOnly;

// Pointwise formats decode whole whatever the scope; the layered ones are
// also tried with only their coordinates decoded, which skips layers. The
// version-1 items are those of the first LAZ releases (read, never written).
inline constexpr std::array<LazConfig, 27> kLazConfigs{{
    {0, 0, kAll},  {0, 5, kAll},    {1, 0, kAll},    {1, 3, kAll},    {3, 0, kAll},    {3, 2, kAll},    {6, 0, kAll},
    {6, 4, kAll},  {7, 0, kAll},    {7, 2, kAll},    {8, 0, kAll},    {8, 3, kAll},    {10, 0, kAll},   {10, 1, kAll},
    {6, 0, kXyz},  {6, 4, kXyz},    {7, 0, kXyz},    {7, 2, kXyz},    {8, 0, kXyz},    {8, 3, kXyz},    {10, 0, kXyz},
    {10, 1, kXyz}, {0, 0, kAll, 1}, {1, 3, kAll, 1}, {2, 0, kAll, 1}, {3, 0, kAll, 1}, {5, 2, kAll, 1},
}};

// A first byte beyond the table: the LASzip record itself comes from the
// input (see laz_chunk_fuzz.cpp); odd bytes decode coordinates only.
inline constexpr uint8_t kVlrAllFields = 0xFE;
inline constexpr uint8_t kVlrCoordinatesOnly = 0xFF;

inline laz::LazVlr vlr_for(const LazConfig& c) {
    auto items = laz::items_for_format(c.format, c.extra_bytes);
    if (c.item_version == 1) {
        for (laz::LazItem& item : items) item.version = 1;
    }
    return laz::LazVlr::from_items(std::move(items));
}

}  // namespace tevo::fuzz
