/*
 * Reads COPC hierarchy entries of the fixed size Entry::kSize, either from a byte span at a given
 * start or straight from a file at its current position. It also inserts entries into a hierarchy
 * map. A size that is not a whole number of entries is rounded down, so two and a half entries'
 * worth yields two.
 */
#include <algorithm>

#include "tevo/copc/reader.hpp"

namespace tevo::copc {

// A key already in the map takes the new entry in place of the old one.
void hierarchy_map_insert(Hierarchy& map, const VoxelKey& key, const Entry& entry) { map.insert_or_assign(key, entry); }

Expected<std::vector<Entry>, CopcError> HierarchyPage::parse(std::span<const uint8_t> data, uint64_t start,
                                                             uint64_t size) {
    const uint64_t count = size / Entry::kSize;
    const uint64_t available = start < data.size() ? data.size() - start : 0;
    std::vector<Entry> out;
    // The reservation is capped by what the span can hold past start, so a large size cannot
    // reserve more than the data could fill.
    out.reserve(static_cast<size_t>(std::min(count, available / Entry::kSize)));
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = start + i * Entry::kSize;
        // Checked for each entry, so an entry running past the span's end fails with unexpected
        // end of file before anything is loaded from it.
        if (at > data.size() || data.size() - at < Entry::kSize) return unexpected(CopcError::io(io::kUnexpectedEof));
        out.push_back(Entry::load(data.data() + at));
    }
    return out;
}

Expected<std::vector<Entry>, CopcError> HierarchyPage::read(io::FileReader& file, uint64_t size) {
    const uint64_t count = size / Entry::kSize;
    auto file_size = file.size();
    if (!file_size) return unexpected(CopcError::io(std::move(file_size).error()));
    const uint64_t pos = file.tell();
    const uint64_t left = *file_size > pos ? *file_size - pos : 0;
    // The whole count is checked against the bytes left in the file before any read, so a size
    // that is too large fails at once and the reservation stays within the file's size.
    if (count > left / Entry::kSize) return unexpected(CopcError::io(io::kUnexpectedEof));
    std::vector<Entry> out;
    out.reserve(static_cast<size_t>(count));
    uint8_t buf[Entry::kSize];
    for (uint64_t i = 0; i < count; ++i) {
        if (auto r = file.read_exact(buf, sizeof buf); !r) return unexpected(CopcError::io(std::move(r).error()));
        out.push_back(Entry::load(buf));
    }
    return out;
}

}  // namespace tevo::copc
