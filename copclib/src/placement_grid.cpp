// The placement grid of the writer: cell keys and the set of taken cells.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <string_view>
#include <vector>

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

// A whole-grid block covers 8 x 8 x 8 cells: 512 bits in 8 words.
constexpr size_t kBlockWords = 8;

constexpr uint64_t kCellMask = 0xFFFFF;

uint64_t block_of(uint64_t key) {
    const uint64_t x = (key >> 40) & kCellMask, y = (key >> 20) & kCellMask, z = key & kCellMask;
    return ((x >> 3) << 34) | ((y >> 3) << 17) | (z >> 3);
}

// `bytes` of zero pages, made as first touched; with `huge`, in huge pages
// where the system allows. A huge page costs far more to make than the
// small pages it replaces (see the record pool), so only the block tables
// take them: placement asks them at random, nearly every question would
// also miss the address cache, and their memory is all used. A whole grid
// is touched only where the cloud is, and a thin cloud would make a whole
// huge page around each cell it takes.
void* map_zeroed(size_t bytes, bool huge) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (huge) (void)::madvise(p, bytes, MADV_HUGEPAGE);
    return p;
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

    void allocate() {
        if (words) return;
        const size_t count = static_cast<size_t>(blocks_per_side * blocks_per_side * blocks_per_side * kBlockWords);
        words = static_cast<uint64_t*>(map_zeroed(count * sizeof(uint64_t), false));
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

// The cells of one shard outside the whole grids: a hash table of blocks of
// 4 x 4 x 4 cells of one level, each bucket the block's tag and a bit per
// cell, so that asking for a cell reads one memory line and the line's
// address follows from the key alone (prefetch). Cells that crowd together
// share a block; a cell far from any other costs a bucket, as a key of a
// plain hash set would. Linear probing; a full table grows by building the
// larger one first, so a failed allocation leaves the answers as they were.
class BlockTable {
public:
    BlockTable() = default;
    BlockTable(const BlockTable&) = delete;
    BlockTable& operator=(const BlockTable&) = delete;
    ~BlockTable() { release(buckets_, capacity_); }

    bool contains(uint64_t key) const {
        if (capacity_ == 0) return false;
        const uint64_t tag = tag_of(key);
        for (size_t i = home(tag, capacity_);; i = (i + 1) & (capacity_ - 1)) {
            if (buckets_[i].tag == tag) return (buckets_[i].bits & bit_of(key)) != 0;
            if (buckets_[i].tag == 0) return false;
        }
    }

    bool insert(uint64_t key) {
        const uint64_t tag = tag_of(key);
        const uint64_t bit = bit_of(key);
        if (capacity_ != 0) {
            for (size_t i = home(tag, capacity_);; i = (i + 1) & (capacity_ - 1)) {
                Bucket& b = buckets_[i];
                if (b.tag == tag) {
                    if (b.bits & bit) return false;
                    b.bits |= bit;
                    return true;
                }
                if (b.tag == 0) break;
            }
        }
        if ((blocks_ + 1) * kMaxLoadDen > capacity_ * kMaxLoadNum) grow();
        place(buckets_, capacity_, tag, bit);
        ++blocks_;
        return true;
    }

    void prefetch(uint64_t key) const {
        if (capacity_ == 0) return;
        const Bucket* b = buckets_ + home(tag_of(key), capacity_);
        // g++ 12 drops __builtin_prefetch here (it has no effect the
        // compiler can see), so the instruction is spelled out.
#if defined(__x86_64__)
        asm volatile("prefetcht0 %0" : : "m"(*reinterpret_cast<const char*>(b)));
#else
        __builtin_prefetch(b);
#endif
    }

    size_t memory_bytes() const { return capacity_ * sizeof(Bucket); }

private:
    struct Bucket {
        uint64_t tag;  // 0: empty
        uint64_t bits;
    };
    // Grown beyond 7 blocks in 10 buckets.
    static constexpr size_t kMaxLoadNum = 7;
    static constexpr size_t kMaxLoadDen = 10;
    static constexpr size_t kFirstCapacity = 64;
    // Tables of this size and more are mapped (map_zeroed).
    static constexpr size_t kMappedBytes = size_t{2} << 20;

    // Level, block x, y and z (18 bits each), and a top bit that no empty
    // bucket has.
    static uint64_t tag_of(uint64_t key) {
        const uint64_t x = (key >> 40) & kCellMask, y = (key >> 20) & kCellMask, z = key & kCellMask;
        return (uint64_t{1} << 63) | (key >> 60) << 54 | (x >> 2) << 36 | (y >> 2) << 18 | (z >> 2);
    }
    static uint64_t bit_of(uint64_t key) {
        return uint64_t{1} << (((key >> 40) & 3) | ((key >> 20) & 3) << 2 | (key & 3) << 4);
    }
    static size_t home(uint64_t tag, size_t capacity) { return static_cast<size_t>(hash::mix(tag)) & (capacity - 1); }

    static void place(Bucket* buckets, size_t capacity, uint64_t tag, uint64_t bits) {
        size_t i = home(tag, capacity);
        while (buckets[i].tag != 0) i = (i + 1) & (capacity - 1);
        buckets[i] = Bucket{tag, bits};
    }

    static Bucket* allocate(size_t capacity) {
        const size_t bytes = capacity * sizeof(Bucket);
        if (bytes < kMappedBytes) return new Bucket[capacity]();
        return static_cast<Bucket*>(map_zeroed(bytes, true));
    }
    static void release(Bucket* buckets, size_t capacity) {
        if (buckets == nullptr) return;
        const size_t bytes = capacity * sizeof(Bucket);
        if (bytes < kMappedBytes) delete[] buckets;
        else ::munmap(buckets, bytes);
    }

    void grow() {
        const size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
        Bucket* buckets = allocate(capacity);
        for (size_t i = 0; i < capacity_; ++i)
            if (buckets_[i].tag != 0) place(buckets, capacity, buckets_[i].tag, buckets_[i].bits);
        release(buckets_, capacity_);
        buckets_ = buckets;
        capacity_ = capacity;
    }

    Bucket* buckets_ = nullptr;
    size_t capacity_ = 0;
    size_t blocks_ = 0;
};

}  // namespace

struct OccupiedCells::Impl {
    // Levels 0 to 2, which nearly every point asks first, are one bitmap over
    // the whole grid each, shared by the shards, made on first use and
    // indexed directly.
    std::array<WholeGrid, 3> whole;
    // A line of its own each: threads insert into different shards at once.
    struct alignas(64) Shard {
        BlockTable table;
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
        // A key's shard follows its cell at kRegionLevel, so that all the
        // cells of a point from there down are one shard's. Each shard has a
        // table of its own: a block of cells spread over several shards has
        // its bits in each.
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
    if (!s.table.insert(key)) return false;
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
            return;
        }
    }
    impl_->shards[shard].table.prefetch(key);
}

bool OccupiedCells::contains(uint64_t key) const {
    const uint64_t level = key >> 60;
    if (level < 3) {
        const WholeGrid& g = impl_->whole[level];
        const size_t bit = g.bit_of(key);
        if (bit != std::string_view::npos) return g.words && (g.words[bit / 64] >> (bit % 64) & 1) != 0;
    }
    return impl_->shards[shard_of(key)].table.contains(key);
}

bool OccupiedCells::contains_in_shard(unsigned shard, uint64_t key) const {
    const uint64_t level = key >> 60;
    if (level < 3) return contains(key);
    return impl_->shards[shard].table.contains(key);
}

size_t OccupiedCells::size() const {
    size_t total = 0;
    for (const auto& s : impl_->shards) total += s.count;
    return total;
}

size_t OccupiedCells::memory_bytes() const {
    size_t total = table_bytes();
    for (const WholeGrid& g : impl_->whole) total += g.word_count * sizeof(uint64_t);
    return total;
}

size_t OccupiedCells::table_bytes() const {
    size_t total = 0;
    for (const auto& s : impl_->shards) total += s.table.memory_bytes();
    return total;
}

}  // namespace tevo::copc
