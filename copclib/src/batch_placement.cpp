// Grid placement in batches.
//
// One by one, a point takes the cell of the first level on its chain whose
// cell is still free. Whether it reaches level L depends only on the cells of
// the levels above, so a batch can be placed a level at a time: at level L the
// points still unplaced claim their cells in point order, the first claim of a
// cell wins, and the losers go on to L + 1. That gives every point the level
// it would get one by one. Within a level the cells are split by block among
// the threads, each claiming its own in point order. From kRegionLevel down,
// where nearly every point goes, a point's cells all lie in its cell at that
// level, and one thread takes it through all those levels at once
// (claim_in_regions). Checking, encoding and
// the chain arithmetic run on all threads too; the tree, the header and the
// counts are updated in point order on the calling thread, and the records go
// to their nodes' buffers split by node.
#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "placement.hpp"
#include "tevo/laz/laz.hpp"
#include "writer_state.hpp"

namespace tevo::copc::detail {

namespace {

// Batches start small and double up to the largest, so that a small file
// or an early error pulls few points more than it needs.
constexpr size_t kFirstPlacementBatch = size_t{1} << 13;
constexpr size_t kPlacementBatch = size_t{1} << 18;
// The two batches hold some 240 bytes a point, more than six times the
// record each point leaves in the store: a write of a few million points
// would spend more memory on its batches than on its records. A write is
// cut into at least this many batches, down to the smallest worth its waits.
constexpr size_t kBatchesPerWrite = 64;
constexpr size_t kSmallestPlacementBatch = size_t{1} << 15;
constexpr uint8_t kNoLevel = 0xFF;
// A point that won its cell in claim_in_regions, with the level: the point's
// index in the low bits (a batch holds fewer points), the level above.
constexpr unsigned kWonLevelShift = 24;
constexpr uint32_t kWonPointMask = (uint32_t{1} << kWonLevelShift) - 1;
static_assert(kPlacementBatch <= size_t{kWonPointMask} + 1);
// Levels whose taken cells batch placement checks ahead (the whole-grid bitmaps).
constexpr uint8_t kCheckedLevels = 3;

// Threads that run one job at a time together: the calling thread is worker
// 0; the others wait between jobs, so a batch costs no thread start.
class WorkerGroup {
public:
    explicit WorkerGroup(unsigned n) {
        threads_.reserve(n);
        for (unsigned t = 1; t < n; ++t) {
            try {
                threads_.emplace_back([this, t] { serve(t); });
            } catch (...) {
                break;  // fewer workers; the job still runs on those there are
            }
        }
    }
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;
    ~WorkerGroup() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        start_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }

    // Runs job(t) on every worker t and returns when all have finished. The
    // job must not throw.
    void run(const std::function<void(unsigned)>& job) {
        {
            std::lock_guard<std::mutex> lock(m_);
            job_ = &job;
            pending_ = threads_.size();
            ++generation_;
        }
        start_.notify_all();
        job(0);
        std::unique_lock<std::mutex> lock(m_);
        finished_.wait(lock, [&] { return pending_ == 0; });
        job_ = nullptr;
    }

private:
    void serve(unsigned t) {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(unsigned)>* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_);
                start_.wait(lock, [&] { return stop_ || generation_ != seen; });
                if (stop_) return;
                seen = generation_;
                job = job_;
            }
            (*job)(t);
            std::lock_guard<std::mutex> lock(m_);
            if (--pending_ == 0) finished_.notify_one();
        }
    }

    std::mutex m_;
    std::condition_variable start_;
    std::condition_variable finished_;
    const std::function<void(unsigned)>* job_ = nullptr;
    uint64_t generation_ = 0;
    size_t pending_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// The arithmetic of place_point_on_chain on a tree that has every node down to
// max_depth: the deepest node of the point's chain, or false when the point
// lies on a face between children (or in none), which the general search
// decides.
bool chain_leaf(const Bounds& root_cube, const las::Point& p, uint64_t max_depth, VoxelKey& leaf) {
    Bounds box = root_cube;
    VoxelKey key = VoxelKey::root();
    for (uint64_t level = 0; level < max_depth; ++level) {
        size_t child = 0;
        if (chain_step(root_cube, key, p, box, child) != ChainStep::Child) return false;
        // The child of that index, as VoxelKey::children orders them.
        const auto c = static_cast<int32_t>(child);
        key = VoxelKey{key.level + 1, 2 * key.x + (c & 1), 2 * key.y + ((c >> 1) & 1), 2 * key.z + ((c >> 2) & 1)};
    }
    leaf = key;
    return true;
}

// chain_leaf by arithmetic: the leaf's index on each axis from the point's
// distance to the cube's minimum, accepted only when the point lies strictly
// inside that leaf's edges as chain_step computes them (the cube's own faces
// count as inside). chain_step's middle of a node k at level l is
// min + (2k + 1) * side(l + 1), the real number min + j * side(max_depth) with
// j = (2k + 1) * 2^(max_depth - l - 1), rounded alike; those edges grow with j,
// so a point strictly between two neighbouring ones goes to the same side of
// every middle on its way down and on none. A point on an edge, or where the
// estimate missed by a rounding, takes chain_leaf itself.
class ChainLeaves {
public:
    ChainLeaves(const Bounds& root_cube, uint64_t max_depth)
        : root_cube_(root_cube),
          max_depth_(max_depth),
          quick_(max_depth >= 1 && max_depth <= 30),
          step_(quick_ ? (root_cube.max.x - root_cube.min.x) * kInversePowersOfTwo[max_depth] : 0),
          per_step_(quick_ ? 1.0 / step_ : 0),
          last_(quick_ ? (int64_t{1} << max_depth) - 1 : 0) {}

    bool leaf(const las::Point& p, VoxelKey& leaf) const {
        int32_t x = 0, y = 0, z = 0;
        if (quick_ && index(p.x, root_cube_.min.x, root_cube_.max.x, x) &&
            index(p.y, root_cube_.min.y, root_cube_.max.y, y) && index(p.z, root_cube_.min.z, root_cube_.max.z, z)) {
            leaf = VoxelKey{static_cast<int32_t>(max_depth_), x, y, z};
            return true;
        }
        return chain_leaf(root_cube_, p, max_depth_, leaf);
    }

private:
    bool index(double v, double min, double max, int32_t& out) const {
        const double estimate = (v - min) * per_step_;
        if (!(estimate >= 0 && estimate < static_cast<double>(last_ + 1))) return false;
        const auto i = static_cast<int64_t>(estimate);
        const bool above_low = i == 0 ? v >= min : v > min + static_cast<double>(i) * step_;
        const bool below_high = i == last_ ? v <= max : v < min + static_cast<double>(i + 1) * step_;
        out = static_cast<int32_t>(i);
        return above_low && below_high;
    }

    const Bounds root_cube_;
    const uint64_t max_depth_;
    const bool quick_;
    const double step_;
    const double per_step_;
    const int64_t last_;
};

VoxelKey ancestor(const VoxelKey& key, int32_t level) {
    const int shift = key.level - level;
    return VoxelKey{level, key.x >> shift, key.y >> shift, key.z >> shift};
}

// [begin, end) of worker t's share of n items.
std::pair<size_t, size_t> share(size_t n, unsigned t, unsigned workers) {
    return {n * t / workers, n * (t + 1) / workers};
}

// The largest batch of a write of `num_points`: a power of two, so that
// the doubling batches reach it.
size_t batch_capacity(int32_t num_points) {
    const auto n = static_cast<size_t>(std::max(num_points, 1));
    size_t capacity = kSmallestPlacementBatch;
    while (capacity < kPlacementBatch && capacity * 2 * kBatchesPerWrite <= n) capacity *= 2;
    return std::min(capacity, n);
}

// The points of a phase in chunks, each taken by whichever thread is free
// next: a thread the system sets aside for a while then holds up only the
// chunk it has, not a whole share.
constexpr size_t kPhaseChunk = 2048;

size_t chunk_count(size_t n) { return (n + kPhaseChunk - 1) / kPhaseChunk; }

template <typename Job>
void for_each_chunk(std::atomic<size_t>& next, size_t n, const Job& job) {
    const size_t chunks = chunk_count(n);
    for (size_t c = next.fetch_add(1, std::memory_order_relaxed); c < chunks;
         c = next.fetch_add(1, std::memory_order_relaxed))
        job(c, c * kPhaseChunk, std::min(n, (c + 1) * kPhaseChunk));
}

// Shards of the taken cells per worker: the threads take whole shards in
// turn as they come free, so more shards than threads even out the work.
constexpr unsigned kShardsPerWorker = 4;

// What placing some points adds to the header's counts and bounds and to
// the GPS time range, gathered apart and added up after.
struct PointTally {
    uint64_t count = 0;
    std::array<uint64_t, 15> by_return{};
    Bounds box{{kInf, kInf, kInf}, {-kInf, -kInf, -kInf}};
    double gps_min = std::numeric_limits<double>::max();
    double gps_max = -std::numeric_limits<double>::max();
    bool wrong_attributes = false;
    bool outside = false;

    static constexpr double kInf = std::numeric_limits<double>::infinity();

    // As Header::add_point and the writer's GPS range take a point.
    void add(const las::Point& p) {
        ++count;
        if (p.return_number >= 1 && p.return_number <= 15) ++by_return[p.return_number - 1];
        box.grow(p.x, p.y, p.z);
        if (p.gps_time && std::isfinite(*p.gps_time)) {
            gps_min = std::min(gps_min, *p.gps_time);
            gps_max = std::max(gps_max, *p.gps_time);
        }
    }
};

// Whether the records `source` names are laid out as the writer's own, with
// the same transforms: then a record is placed as it is stored. Encoding its
// decoded point gives the same bytes back, except where the coordinate's
// trip through a double lands on another integer; the stored one is the
// source's own.
bool same_records(const las::Header* source, const las::Header& writer) {
    if (source == nullptr) return false;
    las::Format a = source->point_format;
    las::Format b = writer.point_format;
    a.is_compressed = b.is_compressed = false;
    return a == b && source->transforms == writer.transforms;
}

struct PlacementBatch {
    enum Kind : uint8_t { WrongAttributes, OutsideRoot, OnChain, Searched };

    std::vector<las::Point> points;
    std::vector<uint8_t> records;
    std::vector<uint8_t> kind;
    std::vector<uint8_t> encoded;
    std::vector<VoxelKey> leaf;       // OnChain: the chain's deepest node
    std::vector<uint8_t> depth;       // the deepest level the point may take
    std::vector<uint8_t> level;       // the level whose cell it took, or kNoLevel
    std::vector<uint8_t> next;        // the next level it asks for a cell
    std::vector<uint64_t> deep_cell;  // its cell key at the deepest level
    std::vector<NodeSlot*> slot;      // the node it goes to
    // Searched points: their candidates, depth first, in runs.
    std::vector<OctreeNode*> searched;
    std::vector<std::pair<size_t, size_t>> searched_runs;  // per point: offset, count

    // Room for n points; batches grow as they double, so the memory is first
    // touched a little at a time, while the other batch is being placed.
    void make_room(size_t n, size_t record_len) {
        if (points.size() >= n) return;
        points.resize(n);
        records.resize(n * record_len);
        for (auto* v : {&kind, &encoded, &depth, &level, &next}) v->resize(n);
        leaf.resize(n);
        deep_cell.resize(n);
        slot.resize(n);
        searched_runs.resize(n);
    }
};

struct CellRounds;

// Places the announced points of a fresh tree in batches. The calling thread
// pulls one batch while a placer thread places the one before; each batch
// goes through the phases below, every phase but the tree's on all workers.
class BatchPlacer {
public:
    BatchPlacer(WriterState& s, int32_t num_points, uint64_t max_depth, std::optional<CopcError>& remembered,
                std::optional<CopcError>& placement_error)
        : s_(s),
          num_points_(num_points),
          max_depth_(max_depth),
          remembered_(remembered),
          placement_error_(placement_error),
          group_(worker_threads(s)),
          workers_(group_.size()),
          record_len_(s.header.point_format.len()),
          root_cube_(s.root.bounds),
          deepest_(static_cast<uint8_t>(std::min<uint64_t>(max_depth, kNoLevel - 1))),
          derive_cells_(deepest_ >= 1 && deepest_ <= kDeepestDerivedLevel),
          by_region_(derive_cells_ && deepest_ >= kRegionLevel),
          shards_(workers_ == 1 ? 1 : workers_ * kShardsPerWorker),
          cells_to_(size_t{workers_} * shards_),
          claims_to_(size_t{workers_} * workers_),
          won_in_shard_(shards_),
          to_append_(chunk_count(kPlacementBatch) * shards_) {
        s.occupied_cells = OccupiedCells(shards_);
        s.occupied_cells.prepare_concurrent_inserts();
        // The pages of a write that stays within its budget take its records
        // and a little more, in pages not yet full, which then come a unit at
        // a time; a larger write spills, and its pages are used again.
        const size_t records = static_cast<size_t>(std::max(num_points, 0)) * record_len_;
        s.store.pool().expect(records <= s.store.budget ? records : 0);
    }

    // Pulls and places up to num_points points; advances `index` by the
    // points pulled. True when the source ran dry.
    bool run(PointSource& source, int64_t& index);

private:
    // One core is left to the thread that pulls the points.
    static unsigned worker_threads(const WriterState& s) {
        const unsigned threads =
            s.compression_threads == 0 ? std::max(1u, laz::usable_cpu_count() - 1) : s.compression_threads;
        return std::max(1u, std::min(threads, 64u));
    }

    // Runs one thread's part of a job; running out of memory there gives up
    // the batch (and the write) once every thread is done.
    template <typename Step>
    void guard(Step&& step) {
        try {
            step();
        } catch (const std::bad_alloc&) {
            out_of_memory_ = true;
        }
    }
    void throw_if_out_of_memory() const {
        if (out_of_memory_) throw std::bad_alloc();
    }

    // Places the first n points of a batch; false when placement must stop.
    bool process(PlacementBatch& b, size_t n);
    void check_and_encode(PlacementBatch& b, size_t n);
    void search_off_chain(PlacementBatch& b, size_t n);
    void claim_cells(PlacementBatch& b, size_t n);
    void claim_levels(unsigned t, PlacementBatch& b, size_t n, CellRounds& rounds);
    template <typename CellAt>
    void claim_in_regions(unsigned t, PlacementBatch& b, size_t n, CellRounds& rounds, const CellAt& cell_at);
    // A point's cell at level l.
    uint64_t cell_at(const PlacementBatch& b, size_t i, uint8_t l) const;
    NodeSlot* node_slot(const PlacementBatch& b, size_t i) const;
    void find_nodes(PlacementBatch& b, size_t placed);
    void build_chain(const VoxelKey& leaf);
    void add_tallies(const std::vector<PointTally>& tallies);
    void append_records(PlacementBatch& b, size_t placed);

    // The placer thread's side of run.
    void placer_loop();
    bool wait_for_placer();
    void stop_placer();

    WriterState& s_;
    const int32_t num_points_;
    const uint64_t max_depth_;
    std::optional<CopcError>& remembered_;
    std::optional<CopcError>& placement_error_;
    WorkerGroup group_;
    const unsigned workers_;
    const size_t record_len_;
    const Bounds root_cube_;
    const uint8_t deepest_;
    // A point's cells on the way down follow from its deepest one.
    const bool derive_cells_;
    // Levels from kRegionLevel down are claimed in one go by the thread that
    // owns the point's cell there (claim_in_regions); the levels above, in
    // rounds of one level each.
    const bool by_region_;
    // The source hands over records as the writer stores them (same_records).
    bool stored_records_ = false;
    // Points of the batch that may ask for a cell above kRegionLevel, as
    // check_and_encode found them; without any, no round is run.
    std::atomic<size_t> asking_above_regions_{0};
    std::atomic<bool> out_of_memory_{false};
    unsigned next_append_shard_ = 0;
    const unsigned shards_;
    // Cells to claim, per thread that asks and shard (from * shards + shard;
    // in the rounds above the regions, the shard's thread, shard % workers,
    // stands for the shard); the points whose claim won, per pair of threads
    // (from * workers + to), and per shard.
    std::vector<std::vector<std::pair<uint32_t, uint64_t>>> cells_to_;
    std::vector<std::vector<uint32_t>> claims_to_;
    std::vector<std::vector<uint32_t>> won_in_shard_;
    // The points whose records go to the nodes of one append shard, per
    // chunk of the batch (chunk * shards + shard), in point order.
    std::vector<std::vector<uint32_t>> to_append_;

    // Between the pulling thread and the placer.
    PlacementBatch batches_[2];
    std::mutex m_;
    std::condition_variable cv_;
    PlacementBatch* handed_ = nullptr;  // waiting for the placer
    size_t handed_points_ = 0;
    bool busy_ = false;      // the placer is at a batch
    bool finished_ = false;  // no more batches come
    bool stopped_ = false;   // placement ended early
    std::atomic<bool> stop_pulling_{false};
    std::exception_ptr placer_failure_;
    std::thread placer_;
};

bool BatchPlacer::process(PlacementBatch& b, size_t n) {
    check_and_encode(b, n);
    search_off_chain(b, n);
    claim_cells(b, n);
    throw_if_out_of_memory();

    // Points past the first whose record cannot be encoded are not
    // placed: one by one, the write would have ended there.
    size_t placed = n;
    for (size_t i = 0; i < n; ++i)
        if (b.kind[i] >= PlacementBatch::OnChain && !b.encoded[i]) {
            placed = i;
            break;
        }

    find_nodes(b, placed);
    if (placed < n) {
        std::vector<uint8_t> scratch;
        auto r = s_.header.append_record(b.points[placed], scratch);
        placement_error_ = CopcError::las(r ? std::string("point record could not be encoded") : std::move(r).error());
    }
    append_records(b, placed);
    if (placement_error_) return false;
    s_.store.other_bytes = s_.occupied_cells.table_bytes();
    if (auto r = s_.store.spill_in_background_if_over_budget(); !r) {
        placement_error_ = std::move(r).error();
        return false;
    }
    return true;
}

// Checks, records and chains, on every thread.
void BatchPlacer::check_and_encode(PlacementBatch& b, size_t n) {
    WriterState& s = s_;
    const size_t record_len = record_len_;
    const Bounds root_cube = root_cube_;
    const uint8_t deepest = deepest_;
    const uint64_t max_depth = max_depth_;
    const bool stored_records = stored_records_;
    const ChainLeaves leaves(root_cube, max_depth);
    std::atomic<size_t> next_chunk{0};
    asking_above_regions_.store(0, std::memory_order_relaxed);
    group_.run([&](unsigned) {
        for_each_chunk(next_chunk, n, [&](size_t, size_t begin, size_t end) {
            size_t asking = 0;
            for (size_t i = begin; i < end; ++i) {
                las::Point& p = b.points[i];
                uint8_t* const record = b.records.data() + i * record_len;
                b.level[i] = kNoLevel;
                b.next[i] = 0;
                if (stored_records) {
                    las::decode_position(record, s.header.point_format, s.header.transforms, p);
                } else if (!s.header.point_matches_format(p)) {
                    b.kind[i] = PlacementBatch::WrongAttributes;
                    continue;
                }
                if (!contains(root_cube, p.x, p.y, p.z)) {
                    b.kind[i] = PlacementBatch::OutsideRoot;
                    continue;
                }
                b.encoded[i] = stored_records || s.header.encode_record(p, record).has_value();
                b.deep_cell[i] = grid_cell_key(deepest, s.info, p.x, p.y, p.z);
                b.kind[i] =
                    leaves.leaf(p, b.leaf[i]) ? PlacementBatch::OnChain : PlacementBatch::Searched;
                b.depth[i] = deepest;
                if (!by_region_) continue;
                // The cells above the regions fill up within the first
                // batches, and one taken before this batch is lost whatever
                // the order, so a point's first level with a free cell there
                // is known now; most batches then have no point that asks
                // above the regions, and no round to run. A point off the
                // chain, whose depth the search sets later, asks in rounds.
                if (b.kind[i] == PlacementBatch::Searched) {
                    ++asking;
                    continue;
                }
                uint8_t l = 0;
                while (l < kCheckedLevels && l < deepest && s.occupied_cells.contains(cell_at(b, i, l))) ++l;
                b.next[i] = l;
                if (l < kRegionLevel) ++asking;
            }
            if (asking) asking_above_regions_.fetch_add(asking, std::memory_order_relaxed);
        });
    });
}

uint64_t BatchPlacer::cell_at(const PlacementBatch& b, size_t i, uint8_t l) const {
    if (l == deepest_) return b.deep_cell[i];
    if (l == 0 || !derive_cells_) {
        const las::Point& p = b.points[i];
        return grid_cell_key(l, s_.info, p.x, p.y, p.z);
    }
    return coarser_cell_key(b.deep_cell[i], deepest_, l);
}

// Points on faces take the general search, which may add nodes: one
// thread, before any cell is claimed, so that their depth is known.
void BatchPlacer::search_off_chain(PlacementBatch& b, size_t n) {
    b.searched.clear();
    for (size_t i = 0; i < n; ++i) {
        if (b.kind[i] != PlacementBatch::Searched) continue;
        search_candidates(s_, b.points[i], max_depth_);
        uint8_t depth = 0;
        for (const OctreeNode* c : s_.candidates)
            depth = std::max<uint8_t>(depth, static_cast<uint8_t>(c->entry.key.level));
        b.depth[i] = depth;
        b.searched_runs[i] = {b.searched.size(), s_.candidates.size()};
        b.searched.insert(b.searched.end(), s_.candidates.begin(), s_.candidates.end());
    }
}

// What the workers share while they claim the cells of one batch.
struct CellRounds {
    CellRounds(unsigned workers, uint8_t deepest)
        : sync(static_cast<std::ptrdiff_t>(workers)), asking_at(size_t{deepest} + 1), later_at(size_t{deepest} + 1) {
        for (auto& a : later_at) a.store(kNoLevel, std::memory_order_relaxed);
    }

    std::barrier<> sync;
    // Per level: how many points asked for a cell there, and the first
    // deeper level that any of the others asks at.
    std::vector<std::atomic<uint32_t>> asking_at;
    std::vector<std::atomic<uint8_t>> later_at;
    // The next shard whose points a thread takes down the region levels.
    std::atomic<unsigned> next_shard{0};
};

// Cells, a level at a time. Each thread hands the cells of its share
// of the points to the threads that own them, and those hand the
// points that won back; every list runs in point order, and no two
// threads write the same memory.
void BatchPlacer::claim_cells(PlacementBatch& b, size_t n) {
    CellRounds rounds(workers_, deepest_);
    group_.run([&](unsigned t) { claim_levels(t, b, n, rounds); });
}

void BatchPlacer::claim_levels(unsigned t, PlacementBatch& b, size_t n, CellRounds& rounds) {
    WriterState& s = s_;
    const unsigned workers = workers_;
    const unsigned shards = shards_;
    const uint8_t deepest = deepest_;
    auto cell_at = [&](size_t i, uint8_t l) { return this->cell_at(b, i, l); };
    const auto [begin, end] = share(n, t, workers);
    const bool by_region = by_region_;
    const unsigned round_end = by_region ? kRegionLevel : unsigned{deepest} + 1;
    auto take_claims = [&](uint8_t level) {
        for (unsigned from = 0; from < workers; ++from) {
            std::vector<uint32_t>& won = claims_to_[from * workers + t];
            for (uint32_t i : won) b.level[i] = level;
            won.clear();
        }
    };
    try {
        // A level at which no point asks for a cell (the top levels,
        // once full) needs no claiming round: all go on to the first
        // level at which some point asks.
        uint8_t level = 0;
        const bool rounds_wanted = !by_region || asking_above_regions_.load(std::memory_order_relaxed) > 0;
        while (rounds_wanted) {
            uint32_t asking = 0;
            uint8_t first_later = kNoLevel;
            for (size_t i = begin; i < end; ++i) {
                if (b.kind[i] < PlacementBatch::OnChain || b.level[i] != kNoLevel || b.depth[i] < level) continue;
                if (b.next[i] > level) {
                    first_later = std::min(first_later, b.next[i]);
                    continue;
                }
                // Those that lost their cell at the level before come
                // on, as do those that passed levels up to this one.
                uint8_t l = level;
                uint64_t cell = cell_at(i, l);
                // The few cells of the top levels fill up within the
                // first batches, and a cell taken before this batch is
                // lost whatever the order: such levels are passed here
                // at once, on every thread, instead of by the one
                // thread that owns the crowded cells.
                while (l < kCheckedLevels && l < b.depth[i] && s.occupied_cells.contains(cell)) cell = cell_at(i, ++l);
                b.next[i] = l;
                if (l == level) {
                    cells_to_[t * shards + s.occupied_cells.shard_of(cell) % workers].push_back(
                        {static_cast<uint32_t>(i), cell});
                    ++asking;
                } else {
                    first_later = std::min(first_later, l);
                }
            }
            if (asking) rounds.asking_at[level].fetch_add(asking, std::memory_order_relaxed);
            if (first_later != kNoLevel) {
                uint8_t seen = rounds.later_at[level].load(std::memory_order_relaxed);
                while (first_later < seen &&
                       !rounds.later_at[level].compare_exchange_weak(seen, first_later, std::memory_order_relaxed)) {
                }
            }
            rounds.sync.arrive_and_wait();
            if (rounds.asking_at[level].load(std::memory_order_relaxed) == 0) {
                const uint8_t later = rounds.later_at[level].load(std::memory_order_relaxed);
                if (later == kNoLevel || later > deepest || later >= round_end) break;
                level = later;
                continue;
            }
            for (unsigned from = 0; from < workers; ++from) {
                std::vector<std::pair<uint32_t, uint64_t>>& asked = cells_to_[from * shards + t];
                auto shard = [&](size_t k) { return s.occupied_cells.shard_of(asked[k].second); };
                constexpr size_t kAhead = 16;
                for (size_t k = 0; k < std::min(kAhead, asked.size()); ++k)
                    s.occupied_cells.prefetch(shard(k), asked[k].second);
                for (size_t k = 0; k < asked.size(); ++k) {
                    if (k + kAhead < asked.size())
                        s.occupied_cells.prefetch(shard(k + kAhead), asked[k + kAhead].second);
                    if (s.occupied_cells.insert_in_shard(shard(k), asked[k].second))
                        claims_to_[t * workers + from].push_back(asked[k].first);
                }
                asked.clear();
            }
            rounds.sync.arrive_and_wait();
            take_claims(level);
            if (level == deepest || unsigned{level} + 1 >= round_end) break;
            ++level;
        }
        if (by_region) claim_in_regions(t, b, n, rounds, cell_at);
    } catch (const std::bad_alloc&) {
        // The others must not wait for this thread at the next
        // barriers; the batch is given up.
        out_of_memory_ = true;
        rounds.sync.arrive_and_drop();
    }
}

// The levels from kRegionLevel down, after the rounds of the levels above.
// All the cells there of a point lie in its cell at kRegionLevel (its
// region), whose thread (the shard that owns those cells) takes the point
// down the levels until it finds a free cell. Only the points of a region
// ever ask for its cells, so taking each region's points in point order
// gives each point the level it would get one by one.
//
// A point's taken cells there are the first ones of its chain: a cell is
// only ever taken by a point whose cell one level up was taken, and from
// level 1 down each cell lies in the one above. So the first free level is
// found by bisection, not by asking each level in turn; most points end at
// the deepest levels, which are asked first.
template <typename CellAt>
void BatchPlacer::claim_in_regions(unsigned t, PlacementBatch& b, size_t n, CellRounds& rounds, const CellAt& cell_at) {
    WriterState& s = s_;
    const unsigned workers = workers_;
    const unsigned shards = shards_;
    constexpr auto kFirst = static_cast<uint8_t>(kRegionLevel);
    const auto [begin, end] = share(n, t, workers);
    for (size_t i = begin; i < end; ++i) {
        if (b.kind[i] < PlacementBatch::OnChain || b.level[i] != kNoLevel || b.depth[i] < kFirst) continue;
        const uint64_t cell = cell_at(i, kFirst);
        cells_to_[t * shards + s.occupied_cells.shard_of(cell)].push_back({static_cast<uint32_t>(i), cell});
    }
    rounds.sync.arrive_and_wait();

    for (unsigned shard = rounds.next_shard.fetch_add(1, std::memory_order_relaxed); shard < shards;
         shard = rounds.next_shard.fetch_add(1, std::memory_order_relaxed)) {
        std::vector<uint32_t>& won = won_in_shard_[shard];
        // The threads' lists follow each other in point order.
        for (unsigned from = 0; from < workers; ++from) {
            std::vector<std::pair<uint32_t, uint64_t>>& asked = cells_to_[from * shards + shard];
            auto cell = [&](size_t i, uint64_t first_cell, uint8_t l) {
                return l == kFirst ? first_cell : cell_at(i, l);
            };
            // Nearly every point settles after asking its two deepest levels,
            // whose memory is loaded a few points ahead: the points' questions
            // then wait for memory together instead of one after another.
            constexpr size_t kAhead = 16;
            auto prefetch = [&](size_t k) {
                const auto [i, first_cell] = asked[k];
                const uint8_t depth = b.depth[i];
                s.occupied_cells.prefetch(shard, cell(i, first_cell, depth));
                if (depth > kFirst) s.occupied_cells.prefetch(shard, cell(i, first_cell, depth - 1));
            };
            for (size_t k = 0; k < std::min(kAhead, asked.size()); ++k) prefetch(k);
            for (size_t k = 0; k < asked.size(); ++k) {
                if (k + kAhead < asked.size()) prefetch(k + kAhead);
                const auto [i, first_cell] = asked[k];
                auto taken = [&](uint8_t l) {
                    return s.occupied_cells.contains_in_shard(shard, cell(i, first_cell, l));
                };
                const uint8_t depth = b.depth[i];
                if (taken(depth)) continue;  // every cell of its chain is taken
                // The first free level lies in [low, high].
                uint8_t low = kFirst, high = depth;
                if (high > low && taken(high - 1)) low = high;
                while (low < high) {
                    const auto mid = static_cast<uint8_t>((low + high) / 2);
                    if (taken(mid)) low = mid + 1;
                    else high = mid;
                }
                s.occupied_cells.insert_in_shard(shard, cell(i, first_cell, low));
                won.push_back(static_cast<uint32_t>(i) | (uint32_t{low} << kWonLevelShift));
            }
            asked.clear();
        }
    }
    rounds.sync.arrive_and_wait();
    for (unsigned shard = t; shard < shards; shard += workers) {
        std::vector<uint32_t>& won = won_in_shard_[shard];
        for (uint32_t w : won) b.level[w & kWonPointMask] = static_cast<uint8_t>(w >> kWonLevelShift);
        won.clear();
    }
}

NodeSlot* BatchPlacer::node_slot(const PlacementBatch& b, size_t i) const {
    if (b.kind[i] == PlacementBatch::OnChain) {
        const VoxelKey& leaf = b.leaf[i];
        auto it = s_.node_index.find(leaf);
        if (it == s_.node_index.end()) return nullptr;
        if (b.level[i] == kNoLevel || b.level[i] == leaf.level) return it->second.get();
        return s_.node_index.find(ancestor(leaf, b.level[i]))->second.get();
    }
    const auto [offset, count] = b.searched_runs[i];
    OctreeNode* node = b.searched[offset + count - 1];
    for (size_t c = offset; c < offset + count; ++c)
        if (b.level[i] != kNoLevel && b.searched[c]->entry.key.level == b.level[i]) {
            node = b.searched[c];
            break;
        }
    return s_.node_index.find(node->entry.key)->second.get();
}

// Each point's node, and the counts and bounds, on every thread. The
// tree is only read there; a point whose node or node buffer does not
// exist yet is left to the calling thread, in point order.
void BatchPlacer::find_nodes(PlacementBatch& b, size_t placed) {
    const unsigned workers = workers_;
    std::vector<PointTally> tallies(workers);
    // Per chunk, so that the calling thread takes them in point order.
    std::vector<std::vector<uint32_t>> unresolved(chunk_count(placed));
    std::atomic<size_t> next_chunk{0};
    const unsigned shards = shards_;
    for (std::vector<uint32_t>& list : to_append_) list.clear();
    group_.run([&](unsigned t) {
        guard([&] {
            PointTally& tally = tallies[t];
            for_each_chunk(next_chunk, placed, [&](size_t c, size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) {
                    b.slot[i] = nullptr;
                    if (b.kind[i] == PlacementBatch::WrongAttributes) {
                        tally.wrong_attributes = true;
                        continue;
                    }
                    if (b.kind[i] == PlacementBatch::OutsideRoot) {
                        tally.outside = true;
                        continue;
                    }
                    tally.add(b.points[i]);
                    NodeSlot* slot = node_slot(b, i);
                    if (slot == nullptr || slot->buffer == nullptr) {
                        unresolved[c].push_back(static_cast<uint32_t>(i));
                        continue;
                    }
                    b.slot[i] = slot;
                    to_append_[c * shards + slot->append_shard].push_back(static_cast<uint32_t>(i));
                }
            });
        });
    });
    throw_if_out_of_memory();
    // All the points of a node found here are, so its records keep their
    // order in the chunk's list.
    for (size_t c = 0; c < unresolved.size(); ++c)
        for (uint32_t i : unresolved[c]) {
            if (b.kind[i] == PlacementBatch::OnChain && s_.node_index.find(b.leaf[i]) == s_.node_index.end())
                build_chain(b.leaf[i]);
            NodeSlot* slot = node_slot(b, i);
            if (slot->buffer == nullptr) {
                slot->buffer = &s_.store.buffer_of(slot->node->entry.key);
                slot->append_shard = next_append_shard_++ % shards;
            }
            b.slot[i] = slot;
            to_append_[c * shards + slot->append_shard].push_back(i);
        }
    add_tallies(tallies);
}

// The chain down to a point's deepest node, as one by one builds it.
void BatchPlacer::build_chain(const VoxelKey& leaf) {
    OctreeNode* node = &s_.root;
    for (int32_t l = 0; l < leaf.level; ++l) {
        if (node->children.empty()) s_.create_children(*node);
        const VoxelKey child = ancestor(leaf, l + 1);
        node = &node->children[size_t(child.x & 1) | (size_t(child.y & 1) << 1) | (size_t(child.z & 1) << 2)];
    }
    if (node->children.empty() && static_cast<uint64_t>(node->entry.key.level) < max_depth_) s_.create_children(*node);
}

void BatchPlacer::add_tallies(const std::vector<PointTally>& tallies) {
    WriterState& s = s_;
    for (const PointTally& tally : tallies) {
        if (tally.wrong_attributes) remembered_ = CopcError::point_attributes_do_not_match(s.header.point_format);
        if (tally.outside && !remembered_) remembered_ = CopcError::point_not_in_bounds();
        if (tally.count == 0) continue;
        s.header.number_of_points += tally.count;
        for (size_t r = 0; r < tally.by_return.size(); ++r)
            s.header.number_of_points_by_return[r] += tally.by_return[r];
        s.header.bounds.grow(tally.box.min.x, tally.box.min.y, tally.box.min.z);
        s.header.bounds.grow(tally.box.max.x, tally.box.max.y, tally.box.max.z);
        if (tally.gps_min < s.info.gpstime_minimum) s.info.gpstime_minimum = tally.gps_min;
        if (tally.gps_max > s.info.gpstime_maximum) s.info.gpstime_maximum = tally.gps_max;
    }
}

// Records to their nodes: the nodes of a shard on the thread that takes the
// shard, in point order.
void BatchPlacer::append_records(PlacementBatch& b, size_t placed) {
    const size_t record_len = record_len_;
    const unsigned shards = shards_;
    const size_t chunks = chunk_count(placed);
    RecordPool& pool = s_.store.pool();
    std::vector<size_t> grown(workers_, 0);
    std::atomic<unsigned> next_shard{0};
    group_.run([&](unsigned t) {
        guard([&] {
            for (unsigned shard = next_shard.fetch_add(1, std::memory_order_relaxed); shard < shards;
                 shard = next_shard.fetch_add(1, std::memory_order_relaxed))
                for (size_t c = 0; c < chunks; ++c)
                    for (uint32_t i : to_append_[c * shards + shard]) {
                        NodeSlot& slot = *b.slot[i];
                        RecordPages& records = slot.buffer->records;
                        const size_t before = records.capacity();
                        records.append_encoded(pool, b.records.data() + i * record_len, record_len);
                        grown[t] += records.capacity() - before;
                        slot.node->entry.point_count += 1;
                    }
        });
    });
    throw_if_out_of_memory();
    for (size_t g : grown) s_.store.memory_bytes += g;
}

void BatchPlacer::placer_loop() {
    for (;;) {
        PlacementBatch* b = nullptr;
        size_t n = 0;
        {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [&] { return handed_ != nullptr || finished_; });
            if (handed_ == nullptr) return;
            b = std::exchange(handed_, nullptr);
            n = handed_points_;
            busy_ = true;
        }
        bool go_on = false;
        try {
            go_on = process(*b, n);
        } catch (...) {
            placer_failure_ = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(m_);
        busy_ = false;
        if (!go_on || placer_failure_) {
            stopped_ = true;
            stop_pulling_ = true;
        }
        cv_.notify_all();
    }
}

bool BatchPlacer::wait_for_placer() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return handed_ == nullptr && !busy_; });
    return !stopped_;
}

void BatchPlacer::stop_placer() {
    if (!placer_.joinable()) return;
    wait_for_placer();
    {
        std::lock_guard<std::mutex> lock(m_);
        finished_ = true;
    }
    cv_.notify_all();
    placer_.join();
}

// This thread pulls the points of one batch while another places the
// batch before: the source is only ever pulled from here.
bool BatchPlacer::run(PointSource& source, int64_t& index) {
    const int32_t num_points = num_points_;
    const size_t capacity = batch_capacity(num_points);
    // Without a second thread the batches are placed here, one after another.
    try {
        placer_ = std::thread([this] { placer_loop(); });
    } catch (const std::system_error&) {
    }

    stored_records_ = same_records(source.record_header(), s_.header);
    size_t batch = kFirstPlacementBatch;
    unsigned current = 0;
    bool dry = false;
    std::exception_ptr failure;
    try {
        while (index < int64_t{num_points} && !dry && !failure) {
            PlacementBatch& b = batches_[current];
            const size_t want = std::min<size_t>({batch, capacity, static_cast<size_t>(int64_t{num_points} - index)});
            batch = std::min(batch * 2, kPlacementBatch);
            b.make_room(want, record_len_);
            size_t n = 0;
            // A source that fails still has its points so far placed, as one
            // by one would have; the failure is passed on after them.
            try {
                // Once placement has stopped, the points are not wanted.
                auto pull = [&] {
                    return stored_records_ ? source.next_record(b.records.data() + n * record_len_)
                                           : source.next(b.points[n]);
                };
                while (n < want && (n % 1024 != 0 || !stop_pulling_) && pull()) ++n;
                dry = n < want && !stop_pulling_;
            } catch (...) {
                failure = std::current_exception();
            }
            index += static_cast<int64_t>(n);
            if (!placer_.joinable()) {
                if (!process(b, n)) break;
                continue;
            }
            if (!wait_for_placer()) break;
            {
                std::lock_guard<std::mutex> lock(m_);
                handed_ = &b;
                handed_points_ = n;
            }
            cv_.notify_all();
            current ^= 1;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    stop_placer();
    if (placer_failure_) std::rethrow_exception(placer_failure_);
    if (failure) std::rethrow_exception(failure);
    return dry;
}

}  // namespace

bool place_in_batches(WriterState& s, PointSource& source, int32_t num_points, uint64_t max_depth, int64_t& index,
                      std::optional<CopcError>& remembered, std::optional<CopcError>& placement_error) {
    BatchPlacer placer(s, num_points, max_depth, remembered, placement_error);
    return placer.run(source, index);
}

}  // namespace tevo::copc::detail
