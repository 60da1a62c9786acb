/*
 * Tests how hierarchy pages are read. Entries are written by Entry::append_to at 32 bytes each.
 * HierarchyPage::parse takes a start and a byte size within a buffer and returns only the whole
 * entries in that range. It fails with an Io "failed to fill whole buffer" error when the range
 * runs past the data. HierarchyPage::read does the same from the file's current position, and
 * hierarchy_map_insert keeps one entry per key, with the later insert replacing the earlier one.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/oracle.hpp"
#include "tevo/copc/reader.hpp"

namespace tevo::copc {
namespace {

// Concatenates the serialized entries, so entry i starts at byte 32 * i.
std::vector<uint8_t> page_of(const std::vector<Entry>& entries) {
    std::vector<uint8_t> out;
    for (const Entry& e : entries) e.append_to(out);
    return out;
}

// The first key is the root key; the map test looks it up through VoxelKey::root().
const std::vector<Entry> kEntries = {
    {{0, 0, 0, 0}, 1000, 50, 10},
    {{1, 1, 0, 1}, 1050, 60, 0},
    {{1, 0, 0, 0}, 4096, 128, -1},
};

TEST(HierarchyPage, ParseReadsWholeEntriesOnly) {
    std::vector<uint8_t> data = page_of(kEntries);
    // Ten filler bytes follow the 96 bytes of entries: more data, but less than one more entry.
    data.resize(data.size() + 10, 0xEE);
    struct Case {
        uint64_t start, size;
        size_t count;
    };
    // {0, 100, 3}: 100 bytes fit in the 106-byte buffer, give three entries, and the 4 leftover
    // bytes are dropped. {0, 31, 0}: less than one entry gives an empty list. {32, 64, 2}:
    // starting at byte 32 gives entries 1 and 2.
    const Case cases[] = {
        {0, 96, 3}, {0, 100, 3}, {0, 31, 0}, {0, 0, 0}, {32, 64, 2}, {0, 64, 2},
    };
    for (const Case& c : cases) {
        auto r = HierarchyPage::parse(data, c.start, c.size);
        ASSERT_TRUE(r) << c.start << "+" << c.size;
        ASSERT_EQ(r->size(), c.count);
        for (size_t i = 0; i < c.count; ++i) EXPECT_EQ((*r)[i], kEntries[c.start / 32 + i]);
    }
}

TEST(HierarchyPage, ParseFailsWhenTheDataEndsInsideAnEntry) {
    const std::vector<uint8_t> data = page_of(kEntries);
    // Each range runs past the 96 bytes: 128 is longer than the data, 40 + 64 = 104, 200 starts
    // past the end, and the largest size would overflow start plus size.
    for (auto [start, size] : {std::pair<uint64_t, uint64_t>{0, 128}, {40, 64}, {200, 32}, {0, ~uint64_t{0}}}) {
        auto r = HierarchyPage::parse(data, start, size);
        ASSERT_FALSE(r) << start << "+" << size;
        EXPECT_EQ(r.error().kind, CopcErrorKind::Io);
        EXPECT_EQ(r.error().text, "failed to fill whole buffer");
    }
}

TEST(HierarchyPage, ReadTakesEntriesFromTheFilePosition) {
    const std::string path = testing::scratch_dir("copc_hierarchy_read") + "/page.bin";
    // Seven leading bytes, so the read must start where the file was seeked to, not at offset 0.
    std::vector<uint8_t> data(7, 0);
    const std::vector<uint8_t> page = page_of(kEntries);
    data.insert(data.end(), page.begin(), page.end());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    auto file = io::FileReader::open(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->seek(7));
    // 70 bytes hold two whole entries (64 bytes); the remaining 6 are ignored.
    auto r = HierarchyPage::read(*file, 70);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<Entry>{kEntries[0], kEntries[1]}));

    // Longer than the rest of the file, up to a length no memory could hold:
    // a short read, reported before anything is reserved.
    for (uint64_t size : {uint64_t{128}, uint64_t{1} << 40, ~uint64_t{0}}) {
        ASSERT_TRUE(file->seek(7));
        auto bad = HierarchyPage::read(*file, size);
        ASSERT_FALSE(bad) << size;
        EXPECT_EQ(bad.error().kind, CopcErrorKind::Io);
        EXPECT_EQ(bad.error().text, "failed to fill whole buffer");
    }
}

TEST(HierarchyMap, InsertReplacesAnEqualKey) {
    Hierarchy map;
    // The second insert differs only in point_count; the size of 1 and the count of 99 show it
    // replaced the first.
    hierarchy_map_insert(map, kEntries[0].key, kEntries[0]);
    Entry other = kEntries[0];
    other.point_count = 99;
    hierarchy_map_insert(map, other.key, other);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(VoxelKey::root()).point_count, 99);
}

}  // namespace
}  // namespace tevo::copc
