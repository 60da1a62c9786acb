// The placement grid of the writer: cell keys and the set of taken cells.
#include <sys/mman.h>
#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <string_view>

#include "placement.hpp"
#include "tevo/common/hash.hpp"

namespace tevo::copc {

// ---------------------------------------------------------------------------
// Grid arithmetic

uint64_t grid_max_depth(int32_t num_points, int32_t max_node_size) {
    const int64_t three_n = int64_t{3} * num_points;
    const double d =
        std::ceil((std::log2(static_cast<double>(three_n) / static_cast<double>(max_node_size) + 1.0) - 2.0) * 0.5);
    if (!(d > 0)) return 0;
    return static_cast<uint64_t>(d);
}

uint64_t grid_cells(uint32_t level) {
    if (level == 0) return 147;
    return uint64_t{221} << (level > 40 ? 40 : level);
}

uint64_t grid_cell_key(uint32_t level, const CopcInfo& info, double x, double y, double z) {
    const double n = static_cast<double>(grid_cells(level));
    const double width = 2.0 * info.halfsize;
    auto cell = [&](double p, double center) -> uint64_t {
        const double origin = center - info.halfsize;
        double c = std::floor((p - origin) * n / width);
        if (!(c >= 0)) c = 0;  // also NaN
        if (c > n - 1) c = n - 1;
        return static_cast<uint64_t>(c) & 0xFFFFF;
    };
    return (uint64_t{level & 0xF} << 60) | (cell(x, info.center_x) << 40) | (cell(y, info.center_y) << 20) |
           cell(z, info.center_z);
}

uint64_t coarser_cell_key(uint64_t key, uint32_t from, uint32_t level) {
    // (p - origin) * n / width for n = 221 * 2^level is the value at level 1
    // scaled by a power of two, which rounds alike: the floor at a coarser
    // level is the finer floor shifted, and so is the clamp to the last cell.
    const uint32_t k = from - level;
    return (uint64_t{level & 0xF} << 60) | ((((key >> 40) & 0xFFFFF) >> k) << 40) |
           ((((key >> 20) & 0xFFFFF) >> k) << 20) | ((key & 0xFFFFF) >> k);
}

// ---------------------------------------------------------------------------
// OccupiedCells

namespace {

// A bitmap block covers 8 x 8 x 8 cells: 512 bits in 8 words.
constexpr size_t kBlockWords = 8;
constexpr size_t kBlocksPerPage = 512;
// A level's keys are first counted against their blocks at this many keys,
// then each time they have grown by half, until the bitmaps pay off.
constexpr size_t kFirstBitmapCheck = size_t{1} << 16;
// Heap bytes of one bucket of the key set and of the block index (the
// entry with its probe distance, padded), and of one block: its bits plus
// its share of the block index, filled to half.
constexpr size_t kKeyBucketBytes = 16;
constexpr size_t kBlockBucketBytes = 24;
constexpr size_t kBytesPerBlock = kBlockWords * 8 + 2 * kBlockBucketBytes;

constexpr uint64_t kCellMask = 0xFFFFF;

uint64_t block_of(uint64_t key) {
    const uint64_t x = (key >> 40) & kCellMask, y = (key >> 20) & kCellMask, z = key & kCellMask;
    return ((x >> 3) << 34) | ((y >> 3) << 17) | (z >> 3);
}

// The whole-grid bitmap of level 0, 1 or 2: 0.4, 11 and 88 MB of address
// space, zeroed by the system page by page as first touched, so a cloud
// that fills a thin slab of the cube keeps only that slab. Its blocks
// of 8 x 8 x 8 cells lie in z slabs, one block in 8 consecutive words, so
// threads that own different blocks never share a word.
struct WholeGrid {
    uint64_t side = 0;
    uint64_t blocks_per_side = 0;
    uint64_t* words = nullptr;
    size_t word_count = 0;

    WholeGrid() = default;
    WholeGrid(const WholeGrid&) = delete;
    WholeGrid& operator=(const WholeGrid&) = delete;
    ~WholeGrid() {
        if (words) ::munmap(words, word_count * sizeof(uint64_t));
    }

    // Mapped rather than allocated (zero pages, made as first touched), and
    // in huge pages where the system allows: placement reads these bits at
    // random, and with small pages nearly every read would also miss the
    // address cache.
    void allocate() {
        if (words) return;
        const size_t count = static_cast<size_t>(blocks_per_side * blocks_per_side * blocks_per_side * kBlockWords);
        void* p = ::mmap(nullptr, count * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        (void)::madvise(p, count * sizeof(uint64_t), MADV_HUGEPAGE);
        words = static_cast<uint64_t*>(p);
        word_count = count;
    }

    // The bit of a key; npos for a key outside the grid (a deeper level whose
    // low 4 bits match).
    size_t bit_of(uint64_t key) const {
        const uint64_t x = (key >> 40) & kCellMask, y = (key >> 20) & kCellMask, z = key & kCellMask;
        if (x >= side || y >= side || z >= side) return std::string_view::npos;
        const uint64_t block = ((z >> 3) * blocks_per_side + (y >> 3)) * blocks_per_side + (x >> 3);
        return static_cast<size_t>(block * 512 + ((z & 7) << 6 | (y & 7) << 3 | (x & 7)));
    }
};

// The keys of one level (of one shard) outside the whole grids: a hash set
// that turns into bitmap blocks of 8 x 8 x 8 cells once they crowd together.
// An allocation that fails leaves its answers as they were: the tables grow
// by building the larger table first, a block is indexed only once its page
// exists, and the keys stay until every one of them has its bit.
struct SparseLevel {
    bool bitmap = false;
    size_t count = 0;
    size_t next_check = kFirstBitmapCheck;
    tsl::robin_set<uint64_t, hash::Word> keys;
    tsl::robin_map<uint64_t, uint32_t, hash::Word> blocks;  // block -> index into pages
    std::vector<std::unique_ptr<uint64_t[]>> pages;
    uint32_t block_count = 0;

    uint64_t* block_words(uint32_t index) const {
        return pages[index / kBlocksPerPage].get() + size_t{index % kBlocksPerPage} * kBlockWords;
    }

    // The word and bit of a key inside its block.
    static std::pair<size_t, uint64_t> bit_of(uint64_t key) {
        const uint64_t x = (key >> 40) & 7, y = (key >> 20) & 7, z = key & 7;
        return {static_cast<size_t>(z), uint64_t{1} << (x | (y << 3))};
    }

    uint64_t* find_or_add_block(uint64_t block) {
        if (auto it = blocks.find(block); it != blocks.end()) return block_words(it->second);
        if (block_count == pages.size() * kBlocksPerPage)
            pages.push_back(std::make_unique<uint64_t[]>(kBlocksPerPage * kBlockWords));
        blocks.try_emplace(block, block_count);
        return block_words(block_count++);
    }

    bool insert_bit(uint64_t key) {
        uint64_t* words = find_or_add_block(block_of(key));
        const auto [w, bit] = bit_of(key);
        if (words[w] & bit) return false;
        words[w] |= bit;
        return true;
    }

    bool contains(uint64_t key) const {
        if (!bitmap) return keys.contains(key);
        auto it = blocks.find(block_of(key));
        if (it == blocks.end()) return false;
        const auto [w, bit] = bit_of(key);
        return (block_words(it->second)[w] & bit) != 0;
    }

    // Turns the hash set into bitmaps when they take less memory; a
    // level's keys only grow, so the bitmaps stay the better form.
    void consider_bitmap() {
        next_check = count + count / 2;
        tsl::robin_set<uint64_t, hash::Word> distinct;
        for (uint64_t k : keys) distinct.insert(block_of(k));
        const size_t set_bytes = keys.bucket_count() * kKeyBucketBytes;
        if (distinct.size() * kBytesPerBlock > set_bytes) return;
        blocks.reserve(distinct.size());
        distinct = {};
        for (uint64_t k : keys) insert_bit(k);
        keys = {};
        bitmap = true;
    }

    bool insert(uint64_t key) {
        if (bitmap) {
            if (!insert_bit(key)) return false;
            ++count;
            return true;
        }
        if (!keys.insert(key).second) return false;
        ++count;
        if (count >= next_check) consider_bitmap();
        return true;
    }

    size_t memory_bytes() const {
        return keys.bucket_count() * kKeyBucketBytes + blocks.bucket_count() * kBlockBucketBytes +
               pages.size() * kBlocksPerPage * kBlockWords * sizeof(uint64_t);
    }
};

}  // namespace

struct OccupiedCells::Impl {
    // Levels 0 to 2, which nearly every point asks first, are one bitmap over
    // the whole grid each, shared by the shards, made on first use and
    // indexed directly.
    std::array<WholeGrid, 3> whole;
    // Bits 60 to 63 of a key hold the level.
    struct Shard {
        std::array<SparseLevel, 16> levels;
        size_t count = 0;
    };
    std::vector<Shard> shards;

    explicit Impl(unsigned shard_count) : shards(std::max(1u, shard_count)) {
        for (uint32_t level : {0u, 1u, 2u}) {
            whole[level].side = grid_cells(level);
            whole[level].blocks_per_side = (whole[level].side + 7) / 8;
        }
    }
};

OccupiedCells::OccupiedCells(unsigned shards) : impl_(std::make_unique<Impl>(shards)) {}
OccupiedCells::OccupiedCells(OccupiedCells&&) noexcept = default;
OccupiedCells& OccupiedCells::operator=(OccupiedCells&&) noexcept = default;
OccupiedCells::~OccupiedCells() = default;

unsigned OccupiedCells::shard_count() const { return static_cast<unsigned>(impl_->shards.size()); }

unsigned OccupiedCells::shard_of(uint64_t key) const {
    const size_t n = impl_->shards.size();
    if (n == 1) return 0;
    const uint64_t level = key >> 60;
    uint64_t h = 0;
    if (level >= kRegionLevel && level <= kDeepestDerivedLevel) {
        // A key's shard follows its cell at kRegionLevel. From three levels
        // below it a block of cells lies within one such cell, so a shard
        // owns whole bitmap blocks there; above, where there are few cells,
        // a block may be spread over several shards, each with its bits.
        h = coarser_cell_key(key, static_cast<uint32_t>(level), kRegionLevel) * 0x9E3779B97F4A7C15ull;
    } else {
        // A key's shard follows its block (and level), so a shard owns whole
        // bitmap words.
        h = (block_of(key) ^ (level << 56)) * 0x9E3779B97F4A7C15ull;
    }
    return static_cast<unsigned>((h >> 32) % n);
}

void OccupiedCells::prepare_concurrent_inserts() {
    for (WholeGrid& g : impl_->whole) g.allocate();
}

bool OccupiedCells::insert_in_shard(unsigned shard, uint64_t key) {
    Impl::Shard& s = impl_->shards[shard];
    const uint64_t level = key >> 60;
    if (level < 3) {
        WholeGrid& g = impl_->whole[level];
        const size_t bit = g.bit_of(key);
        if (bit != std::string_view::npos) {
            g.allocate();
            uint64_t& word = g.words[bit / 64];
            const uint64_t mask = uint64_t{1} << (bit % 64);
            if (word & mask) return false;
            word |= mask;
            ++s.count;
            return true;
        }
    }
    if (!s.levels[level].insert(key)) return false;
    ++s.count;
    return true;
}

bool OccupiedCells::insert(uint64_t key) { return insert_in_shard(shard_of(key), key); }

void OccupiedCells::prefetch(unsigned shard, uint64_t key) const {
    const uint64_t level = key >> 60;
    if (level < 3) {
        const WholeGrid& g = impl_->whole[level];
        const size_t bit = g.bit_of(key);
        if (bit != std::string_view::npos) {
            if (g.words) __builtin_prefetch(g.words + bit / 64, 1);
        }
    }
    (void)shard;
}

bool OccupiedCells::contains(uint64_t key) const {
    const uint64_t level = key >> 60;
    if (level < 3) {
        const WholeGrid& g = impl_->whole[level];
        const size_t bit = g.bit_of(key);
        if (bit != std::string_view::npos) return g.words && (g.words[bit / 64] >> (bit % 64) & 1) != 0;
    }
    return impl_->shards[shard_of(key)].levels[level].contains(key);
}

size_t OccupiedCells::size() const {
    size_t total = 0;
    for (const auto& s : impl_->shards) total += s.count;
    return total;
}

bool OccupiedCells::is_bitmap(uint32_t level) const {
    if (level >= 16) return false;
    if (level < 3) return true;
    for (const auto& s : impl_->shards)
        if (s.levels[level].bitmap) return true;
    return false;
}

size_t OccupiedCells::memory_bytes() const {
    size_t total = 0;
    for (const WholeGrid& g : impl_->whole) total += g.word_count * sizeof(uint64_t);
    for (const auto& s : impl_->shards)
        for (const SparseLevel& l : s.levels) total += l.memory_bytes();
    return total;
}

}  // namespace tevo::copc
