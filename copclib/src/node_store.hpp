// Where the COPC writer keeps the records of nodes not yet written: pages from
// a pool of memory, and past a memory budget a spill file.
#pragma once

#include <tsl/robin_map.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tevo/common/expected.hpp"
#include "tevo/common/io.hpp"
#include "tevo/copc/errors.hpp"
#include "tevo/copc/records.hpp"
#include "tevo/copc/writer.hpp"
#include "tevo/las/header.hpp"
#include "tevo/las/point.hpp"

namespace tevo::copc::detail {

// A block of one node's records in the spill file: where it is stored, its
// bytes there, and the record bytes it holds.
struct SpillExtent {
    uint64_t offset = 0;
    uint64_t stored = 0;
    uint64_t length = 0;
};

// The memory of the node records: chunks mapped from the system, cut into
// the pages that RecordPages asks for. A page given back is kept for the
// next page of its size, so memory freed by spilling is used again; the
// chunks go back to the system with the pool.
//
// The system hands out memory zeroed at its first touch, which costs more
// than the writes that follow, and on virtual machines whose host backs
// memory lazily, many times more. So the next chunk is mapped and touched
// by threads of their own while placement fills the current one: one
// chunk (at most kMostChunk) beyond what the pages take.
//
// What the budget leaves for records shrinks while placement runs, as the
// taken cells' tables grow; pages freed by spilling would otherwise keep the
// memory of the largest share the records ever had. So the pool gives the
// memory of free pages back to the system on demand (keep_at_most); such a
// page is handed out again after the pages still held, and the system makes
// it anew at its first touch.
class RecordPool {
public:
    RecordPool() = default;
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;
    ~RecordPool();

    uint8_t* allocate(size_t bytes);
    void release(uint8_t* page, size_t bytes);
    // Gives free pages' memory back, largest pages first, until the pool
    // holds at most `bytes` (pages in use, free pages kept, the unused tail of
    // its last chunk) or has nothing more to give. The chunk made ahead is
    // not counted.
    void keep_at_most(size_t bytes) noexcept;
    // Bytes the pool holds as keep_at_most counts them.
    size_t held_bytes();
    // The bytes the pages of the write are expected to take in all (0:
    // unknown). Chunks are then mapped and touched ahead only up to there:
    // for a small write, a chunk made ahead, and one made larger than what
    // is left to place, would be memory it never uses.
    void expect(size_t bytes);

private:
    static constexpr size_t kChunkUnit = size_t{2} << 20;
    static constexpr size_t kMostChunk = size_t{32} << 20;
    // Threads that touch a chunk made ahead.
    static constexpr size_t kAheadThreads = 4;

    // A chunk mapped ahead of need, and the threads touching it.
    struct Ahead {
        std::vector<std::thread> threads;
        uint8_t* base = nullptr;
        size_t bytes = 0;
    };

    void map_chunk(size_t at_least);
    // The next chunk's size after one of `last` bytes.
    size_t next_chunk_bytes(size_t last, size_t at_least) const;
    // Maps a chunk of `bytes` ahead and starts touching it; without memory,
    // nothing.
    void start_ahead(size_t bytes);
    // The chunk mapped ahead, waited for; {nullptr, 0} without one.
    std::pair<uint8_t*, size_t> take_ahead();

    // The free pages of one size: those whose memory the pool holds, and
    // those whose memory went back to the system.
    struct FreePages {
        size_t bytes = 0;
        std::vector<uint8_t*> held;
        std::vector<uint8_t*> given_back;
    };

    // The part of a page of `bytes` at `page` that can go back: its whole
    // small pages.
    static std::pair<uint8_t*, size_t> whole_system_pages(uint8_t* page, size_t bytes);

    std::mutex mutex_;
    std::vector<std::pair<uint8_t*, size_t>> chunks_;  // base, bytes
    uint8_t* next_ = nullptr;
    size_t left_ = 0;
    std::vector<FreePages> free_;  // by page size
    size_t mapped_ = 0;            // bytes of chunks_
    size_t given_back_ = 0;        // bytes of given_back pages returned
    size_t expected_ = 0;
    std::unique_ptr<Ahead> ahead_;
};

// A stretch of records in memory.
struct RecordPage {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
};

// A node's records in memory, in pages that never move once filled: a
// growing node copies nothing and never holds a second copy of itself while
// it grows. Pages start small, since most nodes hold few points, and double
// up to kMaxPageBytes. Their memory comes from the writer's RecordPool,
// which outlives them.
class RecordPages {
public:
    static constexpr size_t kFirstPageRecords = 2;
    static constexpr size_t kMaxPageBytes = size_t{64} << 10;

    Status append(RecordPool& pool, const las::Header& header, const las::Point& p, size_t record_size) {
        RecordPage& page = room(pool, record_size);
        auto r = header.encode_record(p, page.data + page.size);
        if (!r) return r;
        page.size += record_size;
        bytes_ += record_size;
        return {};
    }

    // Appends one record already encoded (record_size bytes).
    void append_encoded(RecordPool& pool, const uint8_t* record, size_t record_size) {
        RecordPage& page = room(pool, record_size);
        std::memcpy(page.data + page.size, record, record_size);
        page.size += record_size;
        bytes_ += record_size;
    }

    const std::vector<RecordPage>& pages() const { return pages_; }
    size_t size() const { return bytes_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return bytes_ == 0; }
    // Gives the pages back to the pool.
    void release() {
        for (const RecordPage& page : pages_) pool_->release(page.data, page.capacity);
        std::vector<RecordPage>().swap(pages_);
        bytes_ = capacity_ = 0;
    }

private:
    RecordPage& room(RecordPool& pool, size_t record_size) {
        if (pages_.empty() || pages_.back().capacity - pages_.back().size < record_size) grow(pool, record_size);
        return pages_.back();
    }

    void grow(RecordPool& pool, size_t record_size);

    RecordPool* pool_ = nullptr;
    std::vector<RecordPage> pages_;
    size_t bytes_ = 0;
    size_t capacity_ = 0;
};

// The records of one node not yet written: those moved to the spill file
// (oldest first), then those still in memory. spilled_bytes counts the
// record bytes of the spilled blocks, and of those on their way there.
struct NodeBuffer {
    RecordPages records;
    std::vector<SpillExtent> spilled;
    uint64_t spilled_bytes = 0;
};

// The scratch file that takes node buffers beyond the memory budget. Its name
// is taken by an exclusive create, so it never replaces another file, and it
// is unlinked at once: it disappears with its descriptor however the writer
// ends, even when the process is killed.
//
// Records go there compressed, in blocks: past some hundred million points
// the disk, not the processor, sets the pace of spilling. A block's bytes
// are first regrouped by their place in the record (every record's first
// byte, then every second byte, ...): the records of one node lie close
// together, so the high bytes of their coordinates and times repeat, and
// the compressor finds long runs.
class SpillFile {
public:
    // Record bytes per block at most; blocks hold whole records.
    static constexpr size_t kBlockBytes = size_t{1} << 20;

    SpillFile() = default;
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    ~SpillFile() { reset(); }

    bool is_open() const { return writer_.has_value(); }
    const std::string& path() const { return path_; }
    // Bytes appended, flushed or not.
    uint64_t size() const { return end_; }

    // `base` is the output path; without one, the spill file goes to the
    // temporary directory.
    Status open(const std::string& base);
    // Stores `bytes` of records of `record_size` bytes (at most kBlockBytes)
    // at the end of the file, as one block. One thread at a time; safe
    // beside reads, on other threads, of blocks already flushed.
    Expected<SpillExtent, std::string> append(const uint8_t* records, size_t bytes, size_t record_size);
    // Puts every block appended so far into the file, where read finds it.
    Status flush();
    // The records of a block, into `out` (e.length bytes). A block that does
    // not read back whole and unchanged is an error naming the file. Safe
    // from several threads at once.
    Status read(const SpillExtent& e, uint8_t* out, size_t record_size) const;
    // Starts the system reading a block into its cache, where read then
    // finds it; waits for nothing. Safe from several threads at once.
    void read_ahead(const SpillExtent& e) const {
        if (reader_) reader_->read_ahead(e.offset, e.stored);
    }
    void reset();

private:
    bool linked_ = false;
    uint64_t end_ = 0;
    std::string path_;
    // Appends go past the page cache (io::FileWriter::write_past_cache);
    // reads go through a descriptor of their own, to which the writer's
    // O_DIRECT never applies.
    std::optional<io::FileWriter> writer_;
    std::shared_ptr<const io::PositionalFile> reader_;
    // For append.
    std::vector<uint8_t> regrouped_;
    std::vector<uint8_t> packed_;
    std::shared_ptr<void> packer_;
};

// The node buffers by key, with the budget that decides when the largest of
// them move to the spill file.
class NodeStore {
public:
    using Buffers = tsl::robin_map<VoxelKey, std::unique_ptr<NodeBuffer>, VoxelKeyHash>;

    NodeStore() = default;
    NodeStore(const NodeStore&) = delete;
    NodeStore& operator=(const NodeStore&) = delete;
    // Waits for a spill still being written.
    ~NodeStore();

    NodeBuffer& buffer_of(const VoxelKey& key);
    CopcStatus append_record(const VoxelKey& key, const las::Header& header, const las::Point& p, size_t record_size);
    // Moves the largest node buffers to the spill file until half the budget
    // is free, so that spilling happens in a few long writes. The records keep
    // their order: a node's spilled stretches come before what it gathers next.
    CopcStatus spill_if_over_budget();
    // The same choice of buffers, written by a thread of its own while the
    // caller goes on appending: the disk takes seconds for what placement
    // fills in a few batches. A spill starts at three quarters of the budget,
    // and only a store that reaches the whole budget while one is being
    // written waits for it, so memory stays within the budget as before.
    // The buffers being written still count in memory_bytes. A failed
    // write is reported by this call, or by finish_spill, take or close.
    CopcStatus spill_in_background_if_over_budget();
    // Waits for a spill being written; its failure, once there was one (a
    // failed allocation is thrown again as std::bad_alloc).
    CopcStatus finish_spill();
    // Takes a node's records out of the store, spilled ones included (empty
    // when it has none).
    Expected<std::vector<uint8_t>, CopcError> take(const VoxelKey& key);
    // Takes every buffer out of the store, for close, which has waited for
    // the spill (finish_spill).
    Buffers take_all();

    const Buffers& buffers() const { return buffers_; }
    RecordPool& pool() { return pool_; }
    const SpillFile& spill() const { return spill_; }
    void close_spill() {
        join_spill();
        spill_.reset();
    }

    // Where the spill file goes (beside the output; empty: the temporary
    // directory), the memory budget of the node buffers, and the size of
    // their records.
    std::string spill_base;
    size_t budget = 0;
    size_t record_size = 0;
    // The writer's other placement memory (the taken cells), as placement
    // last reported it: the budget covers it too.
    size_t other_bytes = 0;
    // Bytes of node buffers in memory now (capacity, as allocated), and
    // record bytes moved to the spill file so far.
    size_t memory_bytes = 0;
    uint64_t spilled_bytes = 0;

private:
    // A node's records on their way to the spill file, and the blocks they
    // take there.
    struct SpillingNode {
        NodeBuffer* node = nullptr;
        RecordPages records;
        std::vector<SpillExtent> blocks;
    };
    // Node records on their way to the spill file; until `done`, only the
    // writing thread touches them and the file.
    struct PendingSpill {
        std::vector<SpillingNode> nodes;
        size_t bytes = 0;  // their capacity, counted in memory_bytes
        std::atomic<bool> done{false};
        std::string error;
        bool out_of_memory = false;
        std::thread thread;
    };

    // Moves the buffers that choose_spill picks to the spill file, on a
    // thread of its own when `background` (and one can be had), else here.
    CopcStatus start_spill(bool background);
    // Waits for a spill being written and gives its memory back, keeping
    // how it failed for finish_spill.
    void join_spill() noexcept;
    // How the spills joined so far ended.
    CopcStatus spill_status() const;
    // What the budget leaves for node buffers: at least an eighth of it, so
    // that a spill always frees room.
    size_t record_budget() const;

    // The buffers with records in memory, largest first, with their capacity.
    std::vector<std::pair<size_t, NodeBuffer*>> largest_first() const;
    // Moves the largest buffers out until memory_bytes less what is moved
    // is at most `target`; their blocks are noted in their nodes once
    // written (join_spill).
    std::vector<SpillingNode> choose_spill(size_t target, size_t& bytes);

    // Before the node buffers, whose pages it holds: it ends after them.
    RecordPool pool_;
    // Node buffers keep their address while others are added, so batch
    // placement can hand them to several threads. Like every table of the
    // writer, this grows by building the larger table first: an allocation
    // that fails leaves it as it was, for close and the destructor.
    Buffers buffers_;
    SpillFile spill_;
    std::unique_ptr<PendingSpill> pending_;
    std::string spill_failure_;
    bool spill_out_of_memory_ = false;
};

}  // namespace tevo::copc::detail
