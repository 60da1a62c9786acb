#include "tevo/copc/reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <tsl/robin_map.h>
#include <tsl/robin_set.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "tevo/common/bytes.hpp"
#include "tevo/common/hash.hpp"
#include "tevo/common/text.hpp"
#include "tevo/las/container.hpp"
#include "tevo/laz/decode_ahead.hpp"

namespace tevo::copc {

namespace {

// A double to int32 the saturating way (NaN gives 0).
int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

bool is_positive_normal(double v) { return v > 0 && std::fpclassify(v) == FP_NORMAL; }

// Where the root page starts within the hierarchy record's data. The info
// record's offset is the only thing that finds it: writers that put each
// child page before its parent end the record with the root page. An offset
// of 0 (the header's first byte) cannot hold a page, so it is read as never
// filled in, and the record's first byte as before. A page that starts in
// the record but runs past its end fails in the page parse.
Expected<uint64_t, CopcError> root_page_start(const CopcInfo& info, uint64_t base_offset, uint64_t record_position,
                                              uint64_t record_size) {
    if (info.root_hier_size == 0 || info.root_hier_offset == 0) return uint64_t{0};
    const uint64_t at = base_offset + info.root_hier_offset;
    if (at < base_offset || at < record_position || at - record_position > record_size)
        return unexpected(CopcError::io(fmt::format(
            "the root hierarchy page at offset {} lies outside the hierarchy record", info.root_hier_offset)));
    return at - record_position;
}

}  // namespace

// ---------------------------------------------------------------------------
// Whole-node decoding, for the node cache and for decoding on several threads.

namespace {

// A node's records decoded in one go and checked. A node whose chunk fails
// any check yields none of its records: LAZ carries no checksum, so records
// decoded before the failure cannot be trusted either. `stream`: the node
// checked out but is too large to hold; the iterator decodes it again record
// by record.
struct DecodedNode {
    std::vector<uint8_t> records;  // count records of the point format's length
    uint64_t count = 0;
    std::optional<CopcError> error;
    bool stream = false;
};
using DecodedNodePtr = std::shared_ptr<const DecodedNode>;

// Above this a node's records are not held: a point count taken from a
// damaged file must not decide an allocation.
constexpr uint64_t kMaxHeldNodeBytes = uint64_t{64} << 20;
// Decoded bytes that threads may hold ahead of the iterator (the node the
// iterator waits for is always decoded, whatever its size).
constexpr uint64_t kAheadBudgetBytes = uint64_t{128} << 20;

// What tells one node's chunk from another's.
using NodeId = std::tuple<uint64_t, int32_t, int32_t>;  // offset, byte size, point count
NodeId node_id(const Entry& e) { return {e.offset, e.byte_size, e.point_count}; }

struct NodeIdHash {
    size_t operator()(const NodeId& id) const noexcept {
        return static_cast<size_t>(hash::words(std::get<0>(id), uint64_t{static_cast<uint32_t>(std::get<1>(id))} << 32 |
                                                                    static_cast<uint32_t>(std::get<2>(id))));
    }
};

// Exactly n bytes at `offset` of a file shared by decoding threads, or the
// error text of the failed read.
Status read_exact_at(const io::PositionalFile& file, uint64_t offset, uint8_t* dst, size_t n) {
    auto got = file.read_at(offset, dst, n);
    if (!got) return unexpected(std::move(got).error());
    if (*got < n) return unexpected(std::string(io::kUnexpectedEof));
    return {};
}

// How the chunks of a file are laid out, for decoding them.
struct ChunkLayout {
    uint64_t base_offset = 0;
    uint64_t file_size = 0;
    size_t record_length = 0;  // of the header's point format
    uint32_t laz_record_size = 0;
};

std::string chunk_place(const Entry& e) {
    return fmt::format("the chunk of node {}-{}-{}-{} at offset {}", e.key.level, e.key.x, e.key.y, e.key.z, e.offset);
}

// The check made before a node's chunk is read, shared by both ways of
// reading.
Expected<void, CopcError> check_chunk_bounds(const Entry& e, const ChunkLayout& l) {
    if (e.byte_size < 0 || l.base_offset + e.offset > l.file_size ||
        static_cast<uint64_t>(e.byte_size) > l.file_size - (l.base_offset + e.offset))
        return unexpected(
            CopcError::io(fmt::format("{} runs past the end of the file: {}", chunk_place(e), io::kUnexpectedEof)));
    return {};
}

// Record buffers of released nodes, for the next nodes: fresh buffers of a
// few megabytes each would cost page faults and zeroing for every node.
class BufferPool {
public:
    std::vector<uint8_t> take() {
        std::lock_guard lock(mutex_);
        if (spare_.empty()) return {};
        std::vector<uint8_t> v = std::move(spare_.back());
        spare_.pop_back();
        spare_bytes_ -= v.capacity();
        return v;
    }
    // Called as a node is destroyed: a buffer that finds no room is freed.
    void give(std::vector<uint8_t> v) noexcept {
        std::lock_guard lock(mutex_);
        if (spare_bytes_ + v.capacity() > kKeptBytes) return;
        try {
            spare_.push_back(std::move(v));
        } catch (const std::bad_alloc&) {
            return;
        }
        spare_bytes_ += spare_.back().capacity();
    }

private:
    static constexpr uint64_t kKeptBytes = uint64_t{64} << 20;
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> spare_;
    uint64_t spare_bytes_ = 0;
};

std::shared_ptr<DecodedNode> new_decoded_node(const std::shared_ptr<BufferPool>& pool) {
    auto* node = new DecodedNode;
    node->records = pool->take();
    return std::shared_ptr<DecodedNode>(node, [pool](DecodedNode* n) {
        pool->give(std::move(n->records));
        delete n;
    });
}

// Decodes the node of `e` from its chunk's bytes into `out` and checks it whole.
void decode_node_bytes(const Entry& e, const ChunkLayout& l, std::span<const uint8_t> chunk, laz::ChunkDecompressor& d,
                       DecodedNode& out) {
    const uint64_t count = e.point_count > 0 ? static_cast<uint64_t>(e.point_count) : 0;
    const laz::ChunkShape shape{count, static_cast<uint64_t>(e.byte_size), false};
    auto got = laz::decode_chunk(d, chunk, shape, l.laz_record_size, l.record_length, out.records, kMaxHeldNodeBytes);
    if (!got) {
        out.error = CopcError::laszip(fmt::format("{} is corrupt: {}", chunk_place(e), got.error()));
        out.records.clear();
        return;
    }
    if (!got->held) {
        out.stream = true;
        out.records.clear();
        return;
    }
    out.count = count;
    out.records.resize(static_cast<size_t>(count * l.record_length));
    // Decoding writes the LASzip items only; a reused buffer holds old bytes past them.
    if (l.record_length > l.laz_record_size)
        for (uint64_t k = 0; k < count; ++k)
            std::fill_n(out.records.data() + k * l.record_length + l.laz_record_size,
                        l.record_length - l.laz_record_size, uint8_t{0});
}

// Reads and decodes one node whole.
DecodedNodePtr decode_node(const Entry& e, const ChunkLayout& l, const io::PositionalFile& file,
                           laz::ChunkDecompressor& d, std::vector<uint8_t>& chunk,
                           const std::shared_ptr<BufferPool>& pool) {
    auto out = new_decoded_node(pool);
    if (auto r = check_chunk_bounds(e, l); !r) {
        out->error = std::move(r).error();
        return out;
    }
    chunk.resize(static_cast<size_t>(e.byte_size));
    if (auto r = read_exact_at(file, l.base_offset + e.offset, chunk.data(), chunk.size()); !r) {
        out->error = CopcError::io(std::move(r).error());
        return out;
    }
    decode_node_bytes(e, l, chunk, d, *out);
    return out;
}

// When a node is needed again: a position in the plan of node reads, or
// kNever; kUnplanned when there is no plan.
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kUnplanned = kNever - 1;

// Decoded nodes kept across queries, up to a limit of record bytes. With a
// plan of the reads to come, the node needed again last goes first and a node
// not needed again is not kept; without one, the least recently used goes
// first. Shared by a reader and the decoding threads of its iterators.
class NodeCache {
public:
    explicit NodeCache(uint64_t limit) : limit_(limit) {}

    // The node when it is kept or being decoded (then this waits for it);
    // otherwise nullptr, and the caller is to decode it and hand it to
    // `finish`, so that threads running ahead never decode a node twice. A
    // claim whose decoding throws is given up (`abandon`): those waiting for
    // it get nullptr and decode the node themselves.
    DecodedNodePtr find_or_claim(const NodeId& id, uint64_t next_use) {
        std::unique_lock lock(mutex_);
        if (DecodedNodePtr hit = find_locked(id, next_use)) return hit;
        auto pending = pending_.find(id);
        if (pending == pending_.end()) {
            pending_.emplace(id, std::make_shared<Pending>());
            return nullptr;
        }
        const std::shared_ptr<Pending> wait_for = pending->second;
        decoded_.wait(lock, [&] { return wait_for->done; });
        find_locked(id, next_use);  // this use's place in the plan
        return wait_for->node;
    }

    // Ends a claim: hands the node to whoever waits for it, and keeps it
    // when it earns its place.
    void finish(const NodeId& id, const DecodedNodePtr& node, uint64_t next_use) {
        std::lock_guard lock(mutex_);
        end_claim_locked(id, node);
        put_locked(id, node, next_use);
    }

    void abandon(const NodeId& id) {
        std::lock_guard lock(mutex_);
        end_claim_locked(id, nullptr);
    }

private:
    void end_claim_locked(const NodeId& id, const DecodedNodePtr& node) {
        auto pending = pending_.find(id);
        if (pending != pending_.end()) {
            pending->second->node = node;
            pending->second->done = true;
            pending_.erase(pending);
        }
        decoded_.notify_all();
    }

    // Each change below allocates before it lets go of anything, so that
    // after a failed allocation the table, the order of priorities and the
    // byte count still agree.
    DecodedNodePtr find_locked(const NodeId& id, uint64_t next_use) {
        auto it = map_.find(id);
        if (it == map_.end()) return nullptr;
        DecodedNodePtr node = it->second.node;
        if (next_use == kNever) {
            remove(it);
        } else if (const int64_t p = priority(it->second.priority, next_use); p != it->second.priority) {
            by_priority_.insert({p, id});
            by_priority_.erase({it->second.priority, id});
            it.value().priority = p;
        }
        return node;
    }

    // Only whole, held nodes are kept; one larger than the limit is not.
    void put_locked(const NodeId& id, const DecodedNodePtr& node, uint64_t next_use) {
        if (node->error || node->stream || next_use == kNever) return;
        const uint64_t size = node->records.size();
        if (size > limit_) return;
        if (map_.contains(id)) return;
        const int64_t p = priority(std::numeric_limits<int64_t>::min(), next_use);
        while (used_ + size > limit_ && !by_priority_.empty()) {
            auto last = std::prev(by_priority_.end());
            if (last->first <= p) return;  // every node kept is needed sooner
            remove(map_.find(last->second));
        }
        map_.emplace(id, Slot{node, p});
        try {
            by_priority_.insert({p, id});
        } catch (const std::bad_alloc&) {
            map_.erase(id);
            throw;
        }
        used_ += size;
    }

    struct Slot {
        DecodedNodePtr node;
        int64_t priority;  // the largest goes first
    };
    struct Pending {
        DecodedNodePtr node;
        bool done = false;
    };
    using Map = tsl::robin_map<NodeId, Slot, NodeIdHash>;

    int64_t priority(int64_t old, uint64_t next_use) {
        if (next_use == kUnplanned) return -(++tick_);
        // Planned uses come in order; a later lookup may come from a thread
        // that runs ahead, so the farther use wins.
        return std::max(old, static_cast<int64_t>(std::min<uint64_t>(next_use, INT64_MAX)));
    }

    void remove(Map::iterator it) {
        used_ -= it->second.node->records.size();
        by_priority_.erase({it->second.priority, it->first});
        map_.erase(it);
    }

    std::mutex mutex_;
    std::condition_variable decoded_;
    tsl::robin_map<NodeId, std::shared_ptr<Pending>, NodeIdHash> pending_;
    uint64_t limit_;
    uint64_t used_ = 0;
    int64_t tick_ = 0;
    Map map_;
    std::set<std::pair<int64_t, NodeId>> by_priority_;
};

// The selected nodes of one query, decoded whole in reading order: on the
// iterating thread, or on worker threads that run ahead of it within a byte
// budget. Nodes found in the cache are not decoded again.
class NodeFeed {
public:
    // `next_use`, when given, holds for each position of `order` the next
    // position that reads the same node (kNever: none).
    NodeFeed(std::vector<Entry> order, ChunkLayout layout, std::shared_ptr<const io::PositionalFile> file,
             laz::LazVlr vlr, std::shared_ptr<NodeCache> cache, unsigned threads, std::vector<uint64_t> next_use = {})
        : order_(std::move(order)),
          next_use_(std::move(next_use)),
          layout_(layout),
          file_(std::move(file)),
          vlr_(std::move(vlr)),
          cache_(std::move(cache)),
          slots_(order_.size()),
          ahead_(
              order_.size(), threads, laz::DecodeAheadLimits{SIZE_MAX, kAheadBudgetBytes},
              [this](size_t i) { return held_bytes(order_[i]); },
              [this](size_t i, laz::DecodeWorker& w) { slots_[i] = get(i, w); }) {}

    // The i-th node in reading order; nodes are taken once each, in order.
    // What decoding it threw on a worker thread (memory ran out) is thrown
    // here, on the thread that iterates.
    DecodedNodePtr take(size_t i) {
        ahead_.take(i);
        return std::move(slots_[i]);
    }

private:
    uint64_t held_bytes(const Entry& e) const {
        return static_cast<uint64_t>(std::max(e.point_count, 0)) * layout_.record_length;
    }

    DecodedNodePtr get(size_t i, laz::DecodeWorker& w) {
        const Entry& e = order_[i];
        const NodeId id = node_id(e);
        const uint64_t next_use = next_use_.empty() ? kUnplanned : next_use_[i];
        if (cache_) {
            if (DecodedNodePtr hit = cache_->find_or_claim(id, next_use)) return hit;
        }
        DecodedNodePtr node;
        try {
            node = decode(e, w);
        } catch (...) {
            if (cache_) cache_->abandon(id);
            throw;
        }
        if (cache_) cache_->finish(id, node, next_use);
        return node;
    }

    DecodedNodePtr decode(const Entry& e, laz::DecodeWorker& w) {
        if (!w.decompressor) {
            auto d = laz::ChunkDecompressor::create(vlr_);
            if (!d) {
                auto failed = std::make_shared<DecodedNode>();
                failed->error = CopcError::laszip(std::move(d).error());
                return failed;
            }
            w.decompressor = std::move(*d);
        }
        return decode_node(e, layout_, *file_, *w.decompressor, w.bytes, pool_);
    }

    const std::vector<Entry> order_;
    const std::vector<uint64_t> next_use_;
    const ChunkLayout layout_;
    const std::shared_ptr<const io::PositionalFile> file_;
    const laz::LazVlr vlr_;
    const std::shared_ptr<NodeCache> cache_;
    const std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>();
    std::vector<DecodedNodePtr> slots_;
    laz::DecodeAhead ahead_;  // last: its threads end before the slots go
};

// The announced node reads of the coming queries, decoded by one feed.
struct ReadPlan {
    std::unique_ptr<NodeFeed> feed;
    std::vector<NodeId> ids;
    size_t next = 0;                   // the first read no query has claimed yet
    std::atomic<bool> broken = false;  // an iterator left some of its reads untaken
};

}  // namespace

// ---------------------------------------------------------------------------
// Reader

struct CopcReader::State {
    las::Header header;
    laz::LazVlr laz_vlr;
    std::optional<io::FileReader> source;
    Hierarchy hierarchy;
    uint64_t base_offset = 0;
    uint64_t file_size = 0;
    CopcInfo info;
    std::string path;
    std::shared_ptr<NodeCache> cache;
    unsigned decode_threads = 1;
    std::shared_ptr<const io::PositionalFile> pread_file;  // opened at the first query that decodes nodes whole
    std::shared_ptr<ReadPlan> plan;
    // The first key listed twice in the hierarchy, and the deepest level.
    std::optional<VoxelKey> duplicate;
    int32_t deepest_level = 0;

    // The file the decoding threads and the node cache read by positioned
    // reads, or nullptr; each node is then decoded whole on the iterating
    // thread, through `source`.
    const std::shared_ptr<const io::PositionalFile>& whole_node_file() {
        if (!pread_file) {
            if (auto f = io::PositionalFile::open(path)) pread_file = std::move(*f);
        }
        return pread_file;
    }
};

CopcReader::CopcReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
CopcReader::CopcReader(CopcReader&&) noexcept = default;
CopcReader& CopcReader::operator=(CopcReader&&) noexcept = default;
CopcReader::~CopcReader() = default;

const las::Header& CopcReader::header() const { return s_->header; }
const CopcInfo& CopcReader::info() const { return s_->info; }
const Hierarchy& CopcReader::hierarchy() const { return s_->hierarchy; }
const laz::LazVlr& CopcReader::laz_vlr() const { return s_->laz_vlr; }
uint64_t CopcReader::base_offset() const { return s_->base_offset; }

void CopcReader::set_node_cache_limit(uint64_t bytes) {
    s_->plan.reset();
    s_->cache = bytes > 0 ? std::make_shared<NodeCache>(bytes) : nullptr;
}

void CopcReader::set_decode_threads(unsigned threads) { s_->decode_threads = std::max(1u, threads); }

void CopcReader::plan_node_reads(std::vector<Entry> reads) {
    State& s = *s_;
    s.plan.reset();
    if (!s.cache || reads.empty() || !s.whole_node_file()) return;
    auto plan = std::make_shared<ReadPlan>();
    plan->ids.reserve(reads.size());
    for (const Entry& e : reads) plan->ids.push_back(node_id(e));
    std::vector<uint64_t> next_use(reads.size(), kNever);
    tsl::robin_map<NodeId, uint64_t, NodeIdHash> later;
    for (size_t i = reads.size(); i-- > 0;) {
        auto [it, fresh] = later.try_emplace(plan->ids[i], i);
        if (!fresh) {
            next_use[i] = it->second;
            it.value() = i;
        }
    }
    const ChunkLayout layout{s.base_offset, s.file_size, s.header.point_format.len(), s.laz_vlr.record_size()};
    plan->feed = std::make_unique<NodeFeed>(std::move(reads), layout, s.pread_file, s.laz_vlr, s.cache,
                                            s.decode_threads, std::move(next_use));
    s.plan = std::move(plan);
}

Expected<CopcReader, CopcError> CopcReader::open(const std::string& path) {
    auto opened = io::FileReader::open(path);
    if (!opened) return unexpected(CopcError::io(std::move(opened).error()));
    auto s = std::make_unique<State>();
    s->path = path;
    s->source.emplace(std::move(*opened));
    io::FileReader& in = *s->source;
    s->base_offset = in.tell();
    {
        auto size = in.size();
        if (!size) return unexpected(CopcError::io(std::move(size).error()));
        s->file_size = *size;
    }

    auto container = las::read_container(in, s->file_size);
    if (!container) {
        las::ContainerError& e = container.error();
        return unexpected(e.kind == las::ContainerErrorKind::Io ? CopcError::io(std::move(e.text))
                                                                : CopcError::las(std::move(e.text)));
    }
    const uint64_t offset_to_points = container->offset_to_points;
    const std::vector<uint64_t>& vlr_positions = container->vlr_positions;
    const std::vector<uint64_t>& evlr_positions = container->evlr_positions;
    s->header = std::move(container->header);

    // The last matching record wins, an EVLR over a VLR; a malformed matching
    // record fails at once.
    const las::Vlr* hierarchy_record = nullptr;
    uint64_t hierarchy_position = 0;
    bool have_info = false;
    bool have_laz = false;
    auto scan = [&](const las::Vlr& v, uint64_t data_position) -> Expected<void, CopcError> {
        const std::string user = text::ascii_lower(v.user_id);
        if (user == "laszip encoded" && v.record_id == laz::kLazVlrRecordId) {
            auto parsed = laz::LazVlr::parse(v.data);
            if (!parsed) return unexpected(CopcError::laszip(std::move(parsed).error()));
            s->laz_vlr = std::move(*parsed);
            have_laz = true;
        } else if (user == kCopcUserId && v.record_id == kCopcInfoRecordId) {
            auto info = CopcInfo::parse(v.data);
            if (!info) return unexpected(std::move(info).error());
            s->info = *info;
            have_info = true;
        } else if (user == kCopcUserId && v.record_id == kHierarchyRecordId) {
            hierarchy_record = &v;
            hierarchy_position = data_position;
        }
        return {};
    };
    for (size_t i = 0; i < s->header.vlrs.size(); ++i) {
        const uint64_t pos = i < vlr_positions.size() ? vlr_positions[i] : 0;
        if (auto r = scan(s->header.vlrs[i], pos); !r) return unexpected(std::move(r).error());
    }
    for (size_t i = 0; i < s->header.evlrs.size(); ++i) {
        const uint64_t pos = i < evlr_positions.size() ? evlr_positions[i] : 0;
        if (auto r = scan(s->header.evlrs[i], pos); !r) return unexpected(std::move(r).error());
    }
    if (!have_info) return unexpected(CopcError::of(CopcErrorKind::CopcInfoVlrNotFound));
    if (hierarchy_record == nullptr) return unexpected(CopcError::of(CopcErrorKind::EptHierarchyVlrNotFound));

    // Hierarchy: last in, first out over the root page and every page it
    // points to. Pages are visited once each and their total size is bounded
    // by the file, so pointers in a cycle end in an error instead of a loop.
    {
        auto root_start = root_page_start(s->info, s->base_offset, hierarchy_position, hierarchy_record->data.size());
        if (!root_start) return unexpected(std::move(root_start).error());
        auto root_page = HierarchyPage::parse(hierarchy_record->data, *root_start, s->info.root_hier_size);
        if (!root_page) return unexpected(std::move(root_page).error());
        tsl::robin_set<uint64_t, hash::Word> visited{hierarchy_position + *root_start - s->base_offset};
        uint64_t page_bytes = s->info.root_hier_size;
        std::vector<Entry> work = std::move(*root_page);
        while (!work.empty()) {
            const Entry e = work.back();
            work.pop_back();
            if (e.point_count != -1) {
                if (!s->duplicate && s->hierarchy.contains(e.key)) s->duplicate = e.key;
                s->deepest_level = std::max(s->deepest_level, e.key.level);
                hierarchy_map_insert(s->hierarchy, e.key, e);
                continue;
            }
            if (e.byte_size < 0 || e.offset > s->file_size ||
                static_cast<uint64_t>(e.byte_size) > s->file_size - e.offset)
                return unexpected(CopcError::io(io::kUnexpectedEof));
            if (!visited.insert(e.offset).second)
                return unexpected(CopcError::io(
                    fmt::format("the hierarchy page at offset {} is referenced more than once", e.offset)));
            page_bytes += static_cast<uint64_t>(e.byte_size);
            if (page_bytes > s->file_size)
                return unexpected(CopcError::io("the hierarchy pages hold more bytes than the file"));
            if (auto r = in.seek(s->base_offset + e.offset); !r) return unexpected(CopcError::io(std::move(r).error()));
            auto page = HierarchyPage::read(in, static_cast<uint64_t>(e.byte_size));
            if (!page) return unexpected(std::move(page).error());
            work.insert(work.end(), page->begin(), page->end());
        }
    }

    if (auto r = in.seek(s->base_offset + offset_to_points); !r) return unexpected(CopcError::io(std::move(r).error()));
    if (!have_laz) return unexpected(CopcError::of(CopcErrorKind::LasZipVlrNotFound));
    return CopcReader(std::move(s));
}

// ---------------------------------------------------------------------------
// Query

struct CopcPointIterator::State {
    CopcReader* reader = nullptr;
    io::FileReader* file = nullptr;
    uint64_t file_size = 0;
    std::vector<OctreeNode> nodes;
    std::unique_ptr<laz::ChunkDecompressor> decompressor;
    uint64_t base_offset = 0;
    std::vector<uint8_t> chunk;   // the current node's compressed bytes
    std::vector<uint8_t> record;  // one point record, reused
    las::Format point_format;
    las::Transforms transforms;
    uint64_t points_left_in_node = 0;
    uint64_t points_left = 0;
    bool within = false;
    int32_t bmin[3] = {0, 0, 0};
    int32_t bmax[3] = {0, 0, 0};
    uint32_t laz_record_size = 0;
    std::optional<CopcError> failure;
    // A full read whose nodes cannot hold the file's points: reported where
    // the nodes run out, as for a shortened stream.
    std::optional<CopcError> incomplete;
    // The feed of this query's nodes when it decodes them on threads or
    // through the node cache.
    std::unique_ptr<NodeFeed> own_feed;
    std::shared_ptr<ReadPlan> plan;  // when the reader's plan serves this query
    // Whole decoded nodes, from own_feed or a stretch of the plan's feed;
    // nullptr: each node is decoded whole on this thread.
    NodeFeed* feed = nullptr;
    size_t feed_first = 0;  // where this query's reads start in the feed
    size_t feed_taken = 0;
    size_t feed_reads = 0;
    DecodedNodePtr current;  // the node being handed out
    uint64_t current_at = 0;
    bool streaming = false;  // the current node is decoded again as it is read
    std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();

    // The node's chunk into `chunk`.
    Expected<void, CopcError> read_chunk(const Entry& e);
    // The next node, decoded whole and checked; the failure otherwise.
    Expected<void, CopcError> start_node(const OctreeNode& node);
    ChunkLayout layout() const { return ChunkLayout{base_offset, file_size, record.size(), laz_record_size}; }
};

CopcPointIterator::CopcPointIterator(std::unique_ptr<State> s) : s_(std::move(s)) {}
CopcPointIterator::CopcPointIterator(CopcPointIterator&&) noexcept = default;
CopcPointIterator& CopcPointIterator::operator=(CopcPointIterator&&) noexcept = default;
CopcPointIterator::~CopcPointIterator() {
    // The plan's later reads wait behind the untaken ones of this query.
    if (s_ && s_->plan && s_->feed_taken < s_->feed_reads) s_->plan->broken = true;
}

uint64_t CopcPointIterator::points_left() const { return s_->points_left; }
const std::vector<OctreeNode>& CopcPointIterator::nodes() const { return s_->nodes; }

Expected<void, CopcError> CopcPointIterator::State::read_chunk(const Entry& e) {
    if (auto r = check_chunk_bounds(e, layout()); !r) return r;
    if (auto r = file->seek(base_offset + e.offset); !r) return unexpected(CopcError::io(std::move(r).error()));
    chunk.resize(static_cast<size_t>(e.byte_size));
    if (auto r = file->read_exact(chunk.data(), chunk.size()); !r)
        return unexpected(CopcError::io(std::move(r).error()));
    return {};
}

Expected<void, CopcError> CopcPointIterator::State::start_node(const OctreeNode& node) {
    const Entry& e = node.entry;
    current.reset();
    streaming = false;
    if (feed) {
        current = feed->take(feed_first + feed_taken++);
    } else {
        if (auto r = read_chunk(e); !r) return r;
        auto decoded = new_decoded_node(pool);
        decode_node_bytes(e, layout(), chunk, *decompressor, *decoded);
        current = std::move(decoded);
    }
    if (current->error) return unexpected(*current->error);
    if (current->stream) {
        // Checked already; too large to hold, so decoded again as it is read.
        if (feed) {
            if (auto r = read_chunk(e); !r) return r;
        }
        decompressor->reset(chunk);
        streaming = true;
    }
    current_at = 0;
    points_left_in_node = static_cast<uint64_t>(e.point_count);
    return {};
}

Expected<bool, CopcError> CopcPointIterator::next(las::Point& out) {
    State& s = *s_;
    if (s.failure) return unexpected(*s.failure);
    for (;;) {
        while (s.points_left_in_node == 0) {
            if (s.points_left == 0 || s.nodes.empty()) {
                s.current.reset();
                if (!s.incomplete) return false;
                s.failure = std::move(s.incomplete);
                return unexpected(*s.failure);
            }
            OctreeNode node = std::move(s.nodes.back());
            s.nodes.pop_back();
            if (auto r = s.start_node(node); !r) {
                s.failure = std::move(r).error();
                s.current.reset();
                return unexpected(*s.failure);
            }
        }
        const uint8_t* rec;
        if (s.streaming) {
            if (auto r = s.decompressor->decompress(s.record.data()); !r) {
                // The file changed since the node was checked.
                s.failure = CopcError::laszip(std::move(r).error());
                return unexpected(*s.failure);
            }
            rec = s.record.data();
        } else {
            rec = s.current->records.data() + s.current_at++ * s.record.size();
        }
        --s.points_left_in_node;
        --s.points_left;
        if (s.within) {
            const int32_t x = bytes::load<int32_t>(rec);
            const int32_t y = bytes::load<int32_t>(rec + 4);
            const int32_t z = bytes::load<int32_t>(rec + 8);
            if (!(s.bmin[0] <= x && x <= s.bmax[0] && s.bmin[1] <= y && y <= s.bmax[1] && s.bmin[2] <= z &&
                  z <= s.bmax[2]))
                continue;
        }
        las::decode_point(rec, s.point_format, s.transforms, out);
        return true;
    }
}

Expected<CopcPointIterator, CopcError> CopcReader::query_points(const LodSelection& lod,
                                                                const BoundsSelection& bounds) {
    State& s = *s_;
    int32_t min_level = 0;
    int32_t max_level = std::numeric_limits<int32_t>::max();
    switch (lod.kind) {
        case LodSelection::Kind::All: break;
        case LodSelection::Kind::Resolution: {
            const double r = lod.resolution;
            if (!is_positive_normal(r)) return unexpected(CopcError::invalid_resolution(r));
            const double q = s.info.spacing / r;
            const int32_t c = saturate_i32(std::ceil(std::log2(q)));
            const int32_t l = c == std::numeric_limits<int32_t>::max() ? c : c + 1;
            max_level = l >= 1 ? l : 1;
            break;
        }
        case LodSelection::Kind::Level:
            min_level = lod.min;
            max_level = lod.min == std::numeric_limits<int32_t>::max() ? lod.min : lod.min + 1;
            break;
        case LodSelection::Kind::LevelRange:
            min_level = lod.min;
            max_level = lod.max;
            break;
    }

    const RootCube cube{s.info.center_x, s.info.center_y, s.info.center_z, s.info.halfsize};
    const Bounds root = cube.bounds();
    const bool within = bounds.kind == BoundsSelection::Kind::Within;
    const Bounds& box = bounds.box;

    std::vector<OctreeNode> selected;
    std::vector<VoxelKey> stack{VoxelKey::root()};
    while (!stack.empty()) {
        const VoxelKey key = stack.back();
        stack.pop_back();
        if (key.level >= max_level) continue;
        auto it = s.hierarchy.find(key);
        if (it == s.hierarchy.end()) continue;
        const Bounds nb = key.bounds(root);
        if (within && (box.min.x > nb.max.x || nb.min.x > box.max.x || box.min.y > nb.max.y || nb.min.y > box.max.y ||
                       box.min.z > nb.max.z || nb.min.z > box.max.z))
            continue;
        // Down to level 30 every child key fits 32 bits; a deeper key of a
        // damaged file may have children (2x + 1) no stored key can name.
        constexpr int32_t kMaxParent = (std::numeric_limits<int32_t>::max() - 1) / 2;
        if (key.level < std::numeric_limits<int32_t>::max() && key.x <= kMaxParent && key.y <= kMaxParent &&
            key.z <= kMaxParent)
            for (const VoxelKey& child : key.children()) stack.push_back(child);
        if (it->second.point_count > 0 && min_level <= key.level) {
            OctreeNode n = OctreeNode::create();
            n.children.shrink_to_fit();
            n.entry = it->second;
            n.entry.key = key;
            n.bounds = nb;
            selected.push_back(std::move(n));
        }
    }
    std::stable_sort(selected.begin(), selected.end(),
                     [](const OctreeNode& a, const OctreeNode& b) { return a.entry.offset > b.entry.offset; });
    uint64_t total = 0;
    for (const OctreeNode& n : selected) total += static_cast<uint64_t>(n.entry.point_count);

    auto it = std::make_unique<CopcPointIterator::State>();
    // A read of every level and all space is a read of the whole file: a
    // hierarchy that cannot account for the header's points makes it a
    // shortened stream.
    if (!within && min_level <= 0 && max_level > s.deepest_level) {
        if (s.duplicate) {
            const VoxelKey& k = *s.duplicate;
            it->incomplete = CopcError::io(
                fmt::format("the hierarchy lists node {}-{}-{}-{} more than once", k.level, k.x, k.y, k.z));
        } else if (total != s.header.number_of_points) {
            it->incomplete = CopcError::io(fmt::format("the hierarchy accounts for {} points, the header announces {}",
                                                       total, s.header.number_of_points));
        }
    }
    if (within) {
        const las::Transforms& t = s.header.transforms;
        const std::pair<const las::Transform*, double> coords[6] = {{&t.x, box.min.x}, {&t.y, box.min.y},
                                                                    {&t.z, box.min.z}, {&t.x, box.max.x},
                                                                    {&t.y, box.max.y}, {&t.z, box.max.z}};
        int32_t stored[6];
        for (int i = 0; i < 6; ++i) {
            auto v = coords[i].first->inverse(coords[i].second);
            if (!v) return unexpected(CopcError::las(std::move(v).error()));
            stored[i] = *v;
        }
        it->within = true;
        std::copy(stored, stored + 3, it->bmin);
        std::copy(stored + 3, stored + 6, it->bmax);
    }

    if (auto r = s.source->seek(s.base_offset); !r) return unexpected(CopcError::io(std::move(r).error()));
    auto decompressor = laz::ChunkDecompressor::create(s.laz_vlr);
    if (!decompressor) return unexpected(CopcError::laszip(std::move(decompressor).error()));
    const uint16_t record_length = s.header.point_format.len();
    if (s.laz_vlr.record_size() > record_length)
        return unexpected(
            CopcError::laszip(fmt::format("the LASzip items describe {} bytes per point, the point format {}",
                                          s.laz_vlr.record_size(), record_length)));

    it->reader = this;
    it->file = &*s.source;
    it->file_size = s.file_size;
    it->nodes = std::move(selected);
    it->decompressor = std::move(*decompressor);
    it->base_offset = s.base_offset;
    it->record.assign(record_length, 0);
    it->point_format = s.header.point_format;
    it->transforms = s.header.transforms;
    it->points_left = total;
    it->laz_record_size = s.laz_vlr.record_size();
    if (s.plan) {
        // The plan serves this query when its next reads are this query's.
        ReadPlan& plan = *s.plan;
        const size_t n = it->nodes.size();
        bool follows = !plan.broken && plan.ids.size() - plan.next >= n;
        for (size_t k = 0; follows && k < n; ++k)
            follows = plan.ids[plan.next + k] == node_id(it->nodes[n - 1 - k].entry);
        if (follows) {
            it->plan = s.plan;
            it->feed = plan.feed.get();
            it->feed_first = plan.next;
            it->feed_reads = n;
            plan.next += n;
        } else {
            s.plan.reset();
        }
    }
    if (!it->feed && (s.cache || s.decode_threads > 1) && !it->nodes.empty() && s.whole_node_file()) {
        std::vector<Entry> order;
        order.reserve(it->nodes.size());
        for (auto n = it->nodes.rbegin(); n != it->nodes.rend(); ++n) order.push_back(n->entry);
        it->own_feed = std::make_unique<NodeFeed>(std::move(order), it->layout(), s.pread_file, s.laz_vlr, s.cache,
                                                  s.decode_threads);
        it->feed = it->own_feed.get();
    }
    return CopcPointIterator(std::move(it));
}

}  // namespace tevo::copc
