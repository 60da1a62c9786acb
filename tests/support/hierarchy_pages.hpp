// Rewrites the hierarchy of a COPC file into several pages, laid out as other
// writers lay them: a page of its own for each subtree at chosen levels that
// holds enough nodes, and the pages in any order within the hierarchy record
// (children before parents, so that the root page comes last, or shuffled).
// Everything else in the file keeps its bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tevo/common/bytes.hpp"
#include "tevo/copc/reader.hpp"

namespace tevo::testing {

enum class PageOrder : uint8_t {
    RootFirst,       // each page before the pages it points to
    ChildrenFirst,   // each page after the pages it points to: the root page last
    Shuffled,        // any order, from a fixed seed
};

struct PageLayout {
    std::vector<int32_t> page_levels = {2};  // subtrees rooted at these levels may get a page
    size_t min_nodes = 1;                    // a subtree gets a page when it holds more nodes than this
    PageOrder order = PageOrder::ChildrenFirst;
    uint32_t seed = 1;
    uint64_t padding = 0;  // bytes of zeros before the first page and between pages
};

struct RelaidHierarchy {
    size_t pages = 0;
    uint64_t root_offset = 0;  // where the root page landed in the file
};

namespace detail {

inline copc::VoxelKey ancestor_at(const copc::VoxelKey& k, int32_t level) {
    const int32_t up = k.level - level;
    return {level, k.x >> up, k.y >> up, k.z >> up};
}

inline bool key_less(const copc::VoxelKey& a, const copc::VoxelKey& b) {
    return std::tie(a.level, a.x, a.y, a.z) < std::tie(b.level, b.x, b.y, b.z);
}

}  // namespace detail

// Rewrites `path` in place. The hierarchy record must be the file's last
// EVLR, as our writer leaves it.
inline RelaidHierarchy relay_hierarchy(const std::string& path, const PageLayout& layout) {
    using copc::Entry;
    using copc::VoxelKey;
    RelaidHierarchy out;
    std::vector<Entry> entries;
    uint64_t record_data = 0;
    {
        auto r = copc::CopcReader::open(path);
        EXPECT_TRUE(r);
        if (!r) return out;
        for (const auto& [key, e] : r->hierarchy()) entries.push_back(e);
        record_data = r->info().root_hier_offset;  // our writer puts its one page first
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return detail::key_less(a.key, b.key); });

    // Which subtrees get a page of their own: those at a page level holding
    // more than min_nodes nodes.
    auto less = [](const VoxelKey& a, const VoxelKey& b) { return detail::key_less(a, b); };
    std::map<VoxelKey, size_t, decltype(less)> subtree_nodes(less);
    for (const Entry& e : entries)
        for (int32_t level : layout.page_levels)
            if (level > 0 && e.key.level >= level) ++subtree_nodes[detail::ancestor_at(e.key, level)];
    std::vector<VoxelKey> page_keys = {VoxelKey::root()};
    for (const auto& [key, count] : subtree_nodes)
        if (count > layout.min_nodes) page_keys.push_back(key);
    auto page_of = [&](const VoxelKey& k, bool strictly_above) -> size_t {
        size_t best = 0;
        for (size_t p = 1; p < page_keys.size(); ++p) {
            const VoxelKey& pk = page_keys[p];
            const bool holds = strictly_above ? pk.level < k.level : pk.level <= k.level;
            if (holds && detail::ancestor_at(k, pk.level) == pk && pk.level > page_keys[best].level) best = p;
        }
        return best;
    };
    std::vector<std::vector<Entry>> pages(page_keys.size());
    std::vector<std::vector<size_t>> children(page_keys.size());
    std::vector<size_t> pointer_at(page_keys.size(), 0);  // index of the pointer entry in the parent page
    for (const Entry& e : entries) pages[page_of(e.key, false)].push_back(e);
    for (size_t p = 1; p < page_keys.size(); ++p) {
        const size_t parent = page_of(page_keys[p], true);
        children[parent].push_back(p);
        pointer_at[p] = pages[parent].size();
        pages[parent].push_back(Entry{page_keys[p], 0, 0, -1});
    }
    out.pages = pages.size();

    // The order of the pages in the record.
    std::vector<size_t> order;
    auto visit = [&](auto&& self, size_t p) -> void {
        if (layout.order == PageOrder::RootFirst) order.push_back(p);
        for (size_t c : children[p]) self(self, c);
        if (layout.order != PageOrder::RootFirst) order.push_back(p);
    };
    visit(visit, 0);
    if (layout.order == PageOrder::Shuffled) {
        std::mt19937 rng(layout.seed);
        std::shuffle(order.begin(), order.end(), rng);
    }
    std::vector<uint64_t> offset(pages.size());
    uint64_t at = record_data;
    for (size_t p : order) {
        at += layout.padding;
        offset[p] = at;
        at += pages[p].size() * Entry::kSize;
    }
    for (size_t p = 1; p < pages.size(); ++p) {
        Entry& pointer = pages[page_of(page_keys[p], true)][pointer_at[p]];
        pointer.offset = offset[p];
        pointer.byte_size = static_cast<int32_t>(pages[p].size() * Entry::kSize);
    }
    std::vector<uint8_t> record;
    for (size_t p : order) {
        record.resize(record.size() + layout.padding, 0);
        for (const Entry& e : pages[p]) e.append_to(record);
    }

    // The file: everything before the hierarchy's data, the new data, and the
    // record's length and the info record's root page fields patched.
    std::vector<uint8_t> file;
    {
        std::ifstream in(path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    file.resize(static_cast<size_t>(record_data));
    file.insert(file.end(), record.begin(), record.end());
    bytes::store<uint64_t>(file.data() + record_data - 60 + 20, record.size());
    const size_t info = 375 + 54;  // the COPC info record's data follows the header
    bytes::store<uint64_t>(file.data() + info + 40, offset[0]);
    bytes::store<uint64_t>(file.data() + info + 48, pages[0].size() * Entry::kSize);
    {
        std::ofstream o(path, std::ios::binary | std::ios::trunc);
        o.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    out.root_offset = offset[0];
    return out;
}

}  // namespace tevo::testing
