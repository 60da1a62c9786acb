// How a COPC writer finishes its file: the buffered nodes compressed on
// threads, then chunk table, hierarchy, kept EVLRs and the header rewritten.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "close_pipeline.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/laz/laz.hpp"
#include "writer_state.hpp"

namespace tevo::copc::detail {

namespace {

constexpr const char* kWriteCancelled = "the write was cancelled";
// Records close compresses between two looks at the cancel check within a node.
constexpr size_t kCancelCheckRecords = size_t{1} << 16;
// Spill file bytes asked of the system ahead of the node a thread starts.
constexpr uint64_t kReadAheadBytes = uint64_t{128} << 20;
// Record pages done with between two returns of their memory to the system.
constexpr size_t kGiveBackBytes = size_t{32} << 20;

// One buffered node on its way to the stream.
struct PendingNode {
    VoxelKey key;
    NodeBuffer buffer;
    std::vector<uint8_t> chunk;
    uint64_t point_count = 0;
    std::string error;  // reading the spilled records back failed

    uint64_t record_bytes() const { return buffer.spilled_bytes + buffer.records.size(); }
};

bool key_order(const PendingNode& a, const PendingNode& b) {
    const VoxelKey& l = a.key;
    const VoxelKey& r = b.key;
    if (l.level != r.level) return l.level < r.level;
    if (l.x != r.x) return l.x < r.x;
    if (l.y != r.y) return l.y < r.y;
    return l.z < r.z;
}

// The nodes still buffered are compressed on several threads, each with a
// record compressor of its own, and written in key order (level, x, y, z), so
// that the file does not depend on the thread count or the hash map's order.
// Workers take the nodes in that order; whichever thread completes the first
// node not yet written writes it and every completed node behind it, so the
// stream never waits for a batch and a large node does not idle the others.
// A node is started only while the record bytes from the first unwritten node
// to it stay within the window (the first unwritten node always may start),
// which bounds the finished chunks held for the stream.
//
// A node's spilled blocks lie apart in the spill file, one for each spill
// that took the node, and most hold a few tens of kilobytes: read one after
// another as the node is compressed, each would wait for the disk in turn.
// So a thread that starts a node first asks the system for the blocks of
// the nodes that follow, up to kReadAheadBytes of the file: the disk reads
// them side by side into the system's cache, where the nodes' own reads
// find them. The cache holds them, not the writer, and gives them up under
// pressure.
class NodeCompression {
public:
    explicit NodeCompression(WriterState& s);
    CopcStatus run();

private:
    bool cancel_seen();
    void compress_node(laz::ChunkCompressor& coder, PendingNode& node);
    void done_with_pages(size_t bytes);
    void write_ready(std::unique_lock<std::mutex>& lock);
    void work(laz::ChunkCompressor& coder);

    WriterState& s_;
    CopcCompressor& comp_;
    std::vector<PendingNode> nodes_;
    size_t record_size_ = 0;
    uint64_t window_ = 0;
    // ends_[i]: record bytes of the nodes before i; spill_ends_[i]: their
    // bytes in the spill file.
    std::vector<uint64_t> ends_;
    std::vector<uint64_t> spill_ends_;

    std::mutex m_;
    std::condition_variable cv_;
    size_t next_ = 0;           // the next node to start
    size_t written_ = 0;        // the first node not yet on the stream
    size_t read_ahead_to_ = 0;  // the nodes before it have their blocks asked for
    bool writing_ = false;
    std::vector<char> done_;
    std::optional<CopcError> error_;
    // Set once the cancel check has answered true, so that every thread stops.
    std::atomic<bool> cancelled_{false};
    // Bytes of record pages the compressed nodes gave back to the pool.
    std::atomic<size_t> pages_done_{0};
};

NodeCompression::NodeCompression(WriterState& s) : s_(s), comp_(*s.compressor) {
    nodes_.reserve(s.store.buffers().size());
    auto buffers = s.store.take_all();
    for (const auto& [key, slot] : s.node_index) slot->buffer = nullptr;
    for (const auto& [key, buffer] : buffers)
        if (!buffer->records.empty() || buffer->spilled_bytes > 0)
            nodes_.push_back(PendingNode{key, std::move(*buffer), {}, 0, {}});
    std::sort(nodes_.begin(), nodes_.end(), key_order);

    record_size_ = comp_.laz_vlr().record_size();
    window_ = s.close_window_bytes;
    ends_.assign(nodes_.size() + 1, 0);
    spill_ends_.assign(nodes_.size() + 1, 0);
    for (size_t i = 0; i < nodes_.size(); ++i) {
        ends_[i + 1] = ends_[i] + nodes_[i].record_bytes();
        uint64_t stored = 0;
        for (const SpillExtent& e : nodes_[i].buffer.spilled) stored += e.stored;
        spill_ends_[i + 1] = spill_ends_[i] + stored;
    }
    done_.assign(nodes_.size(), 0);
}

bool NodeCompression::cancel_seen() {
    if (!cancelled_.load(std::memory_order_relaxed) && s_.cancel_check && s_.cancel_check())
        cancelled_.store(true, std::memory_order_relaxed);
    return cancelled_.load(std::memory_order_relaxed);
}

void NodeCompression::compress_node(laz::ChunkCompressor& coder, PendingNode& node) {
    const size_t record_size = record_size_;
    uint64_t points = 0;
    size_t unchecked = 0;  // records since the last look at the cancel check
    // False once the write is cancelled: the node is abandoned.
    auto compress = [&](const uint8_t* data, size_t n) {
        const size_t whole = record_size == 0 ? 0 : n / record_size;
        for (size_t k = 0; k < whole; ++k) coder.compress(data + k * record_size);
        points += whole;
        unchecked += whole;
        if (unchecked < kCancelCheckRecords) return true;
        unchecked = 0;
        if (!cancel_seen()) return true;
        node.error = kWriteCancelled;
        return false;
    };
    // Spilled records are read back a block at a time, so a node far
    // larger than memory still goes through.
    std::vector<uint8_t> piece;
    for (const SpillExtent& e : node.buffer.spilled) {
        piece.resize(static_cast<size_t>(e.length));
        if (auto r = s_.store.spill().read(e, piece.data(), record_size); !r) {
            node.error = std::move(r).error();
            return;
        }
        if (!compress(piece.data(), piece.size())) return;
    }
    for (const RecordPage& page : node.buffer.records.pages())
        if (!compress(page.data, page.size)) return;
    const size_t pages = node.buffer.records.capacity();
    node.buffer.records.release();
    done_with_pages(pages);
    node.point_count = points;
    coder.finish_chunk(node.chunk);
}

// No record is placed after close begins, so the pages of the nodes
// compressed go back to the system as they come free: the chunks waiting for
// the stream, and spilled records read back, then take memory the records
// held instead of adding to it. In steps, since each return stops every core
// the process runs on for a moment.
void NodeCompression::done_with_pages(size_t bytes) {
    const size_t now = pages_done_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (now / kGiveBackBytes != (now - bytes) / kGiveBackBytes) s_.store.pool().keep_at_most(0);
}

// Writes the completed nodes at the front; called with the lock held and
// by one thread at a time (`writing_`).
void NodeCompression::write_ready(std::unique_lock<std::mutex>& lock) {
    while (!error_ && written_ < nodes_.size() && done_[written_]) {
        PendingNode& node = nodes_[written_];
        lock.unlock();
        auto chunk = comp_.append_chunk(node.chunk, node.point_count);
        std::vector<uint8_t>().swap(node.chunk);
        lock.lock();
        if (!chunk) {
            error_ = CopcError::io(std::move(chunk).error());
            break;
        }
        s_.entries.push_back(Entry{node.key, chunk->chunk_start, static_cast<int32_t>(chunk->byte_count),
                                   static_cast<int32_t>(chunk->point_count)});
        ++written_;
    }
}

void NodeCompression::work(laz::ChunkCompressor& coder) {
    const size_t count = nodes_.size();
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        cv_.wait(lock, [&] {
            return error_ || next_ >= count || next_ == written_ || ends_[next_ + 1] - ends_[written_] <= window_;
        });
        if (error_ || next_ >= count) break;
        if (cancel_seen()) {
            error_ = CopcError::io(kWriteCancelled);
            break;
        }
        const size_t i = next_++;
        const size_t ahead_from = std::max(read_ahead_to_, i);
        size_t ahead_to = ahead_from;
        while (ahead_to < count && spill_ends_[ahead_to] - spill_ends_[i] <= kReadAheadBytes) ++ahead_to;
        read_ahead_to_ = ahead_to;
        lock.unlock();
        for (size_t k = ahead_from; k < ahead_to; ++k)
            for (const SpillExtent& e : nodes_[k].buffer.spilled) s_.store.spill().read_ahead(e);
        try {
            compress_node(coder, nodes_[i]);
        } catch (const std::bad_alloc&) {
            nodes_[i].error = kOutOfMemory;
        }
        lock.lock();
        if (!nodes_[i].error.empty()) {
            if (!error_) error_ = CopcError::io(std::move(nodes_[i].error));
            break;
        }
        done_[i] = 1;
        if (!writing_) {
            writing_ = true;
            try {
                write_ready(lock);
            } catch (const std::bad_alloc&) {
                if (!lock.owns_lock()) lock.lock();
                if (!error_) error_ = CopcError::io(kOutOfMemory);
            }
            writing_ = false;
        }
        cv_.notify_all();
    }
    cv_.notify_all();
}

CopcStatus NodeCompression::run() {
    const size_t count = nodes_.size();
    if (count == 0) return {};
    unsigned threads = s_.compression_threads;
    if (threads == 0) threads = laz::usable_cpu_count();
    threads = static_cast<unsigned>(std::min<size_t>(std::max(1u, threads), count));

    // One record compressor per worker, made before any thread starts.
    std::vector<std::unique_ptr<laz::ChunkCompressor>> coders;
    for (unsigned t = 0; t < threads; ++t) {
        auto c = laz::ChunkCompressor::create(comp_.laz_vlr());
        if (!c) return unexpected(CopcError::laszip(std::move(c).error()));
        coders.push_back(std::move(*c));
    }

    std::vector<std::thread> pool;
    pool.reserve(threads - 1);  // no reallocation once threads run
    for (unsigned t = 1; t < threads; ++t) {
        try {
            pool.emplace_back([this, &coder = *coders[t]] { work(coder); });
        } catch (...) {
            break;  // fewer helpers; the calling thread still does all that is left
        }
    }
    work(*coders[0]);
    for (std::thread& t : pool) t.join();
    if (error_) return unexpected(std::move(*error_));
    return {};
}

}  // namespace

CopcStatus close_file(WriterState& s) {
    if (s.closed) return unexpected(CopcError::of(CopcErrorKind::ClosedWriter));
    if (s.header.number_of_points == 0) return unexpected(CopcError::of(CopcErrorKind::EmptyCopcFile));
    CopcCompressor& comp = *s.compressor;
    // No point is placed after this: the taken cells give their memory to
    // the records read back.
    s.occupied_cells = OccupiedCells();

    // The spilled records must all be on disk before they are read back.
    if (auto r = s.store.finish_spill(); !r) return r;
    // Every spilled record is either in a chunk now or discarded with its node.
    CopcStatus compressed = NodeCompression(s).run();
    s.store.close_spill();
    if (!compressed) return compressed;

    io::FileWriter& out = comp.stream();
    if (auto f = comp.finish_chunk(); !f) return unexpected(CopcError::io(std::move(f).error()));
    const uint64_t table_pos = out.tell();
    {
        std::vector<uint8_t> offset;
        bytes::append<int64_t>(offset, static_cast<int64_t>(table_pos));
        if (auto r = out.seek(comp.chunk_table_offset_position()); !r)
            return unexpected(CopcError::io(std::move(r).error()));
        if (auto r = out.write(offset.data(), offset.size()); !r)
            return unexpected(CopcError::io(std::move(r).error()));
        if (auto r = out.seek(table_pos); !r) return unexpected(CopcError::io(std::move(r).error()));
    }
    {
        const auto table = laz::write_chunk_table(comp.chunk_table(), comp.laz_vlr().variable_chunks());
        if (auto r = out.write(table.data(), table.size()); !r) return unexpected(CopcError::io(std::move(r).error()));
    }
    const uint64_t evlr_start = out.tell();

    las::Vlr hierarchy;
    hierarchy.user_id = kCopcUserId;
    hierarchy.record_id = kHierarchyRecordId;
    hierarchy.description = kHierarchyDescription;
    hierarchy.data.reserve(s.entries.size() * Entry::kSize);
    for (const Entry& e : s.entries) e.append_to(hierarchy.data);
    {
        auto stored = hierarchy.to_bytes(true);
        if (!stored) return unexpected(CopcError::las(std::move(stored).error()));
        if (auto r = out.write(stored->data(), stored->size()); !r)
            return unexpected(CopcError::las(std::move(r).error()));
    }
    for (const las::Vlr& e : s.header.evlrs) {
        auto stored = e.to_bytes(true);
        if (!stored) return unexpected(CopcError::las(std::move(stored).error()));
        if (auto r = out.write(stored->data(), stored->size()); !r)
            return unexpected(CopcError::las(std::move(r).error()));
    }

    if (auto r = out.seek(s.start_offset); !r) return unexpected(CopcError::io(std::move(r).error()));
    auto raw = s.header.into_raw();
    if (!raw) return unexpected(CopcError::las(std::move(raw).error()));
    raw->has_evlr = true;
    raw->start_of_first_evlr = evlr_start;
    raw->number_of_evlrs = static_cast<uint32_t>(s.header.evlrs.size() + 1);
    // The box stays as the points grew it: it lies inside the root cube, which
    // readers check. Widening it to whole grid steps could push a face out of
    // the cube by a step.
    {
        const auto block = raw->to_bytes();
        if (auto r = out.write(block.data(), block.size()); !r) return unexpected(CopcError::las(std::move(r).error()));
    }

    // No finite time among the points: the range stays at its start values,
    // minimum above maximum, which readers refuse.
    if (!(s.info.gpstime_minimum <= s.info.gpstime_maximum)) s.info.gpstime_minimum = s.info.gpstime_maximum = 0;
    s.info.spacing = (s.info.halfsize + s.info.halfsize) / kRootCells;
    s.info.root_hier_offset = evlr_start + 60;
    s.info.root_hier_size = Entry::kSize * s.entries.size();
    {
        auto stored = s.info.to_vlr().to_bytes(false);
        if (!stored) return unexpected(CopcError::las(std::move(stored).error()));
        if (auto r = out.write(stored->data(), stored->size()); !r)
            return unexpected(CopcError::las(std::move(r).error()));
    }
    if (auto r = out.seek(s.start_offset); !r) return unexpected(CopcError::io(std::move(r).error()));
    s.closed = true;
    return {};
}

}  // namespace tevo::copc::detail
