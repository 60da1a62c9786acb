#include "node_store.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>

#include <zstd.h>
#include <zstd_errors.h>

namespace tevo::copc::detail {

// ---------------------------------------------------------------------------
// RecordPool

namespace {

// `bytes` of memory the system makes at first touch, in small pages.
// Huge pages would save address-cache misses, but making one costs far
// more: on virtual machines whose host hands back freed memory, each first
// touch of a huge page was measured at under 100 MB/s, against 2.7 GB/s in
// small pages, and the conversion of 10 M points took 1.8 times as long.
uint8_t* map_memory(size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// Gives ranges of memory back to the system in batches. madvise takes one
// range a call, and every call flushes the address caches of each core the
// process runs on, which on a virtual machine was measured at 70 µs for a
// 64 KiB range, twice that with other threads busy; a spill gives back
// thousands. process_madvise takes up to 1024 ranges a call and flushes
// once: 11 µs a range. Older kernels refuse MADV_DONTNEED through
// process_madvise; there each range goes by madvise.
class MemoryReturn {
public:
    MemoryReturn() = default;
    MemoryReturn(const MemoryReturn&) = delete;
    MemoryReturn& operator=(const MemoryReturn&) = delete;
    ~MemoryReturn() {
        flush();
        if (pidfd_ >= 0) ::close(pidfd_);
    }

    void add(uint8_t* start, size_t length) noexcept {
        if (count_ == ranges_.size()) flush();
        ranges_[count_++] = iovec{start, length};
    }

    void flush() noexcept {
        if (count_ == 0) return;
        if (pidfd_ == kNotOpened) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0u));
        size_t done = 0;
        if (pidfd_ >= 0) {
            const long r = ::syscall(SYS_process_madvise, pidfd_, ranges_.data(), count_, MADV_DONTNEED, 0u);
            if (r < 0) {
                ::close(pidfd_);
                pidfd_ = kRefused;
            } else {
                // The ranges are taken in order; those a short count left
                // out go by madvise.
                auto left = static_cast<size_t>(r);
                while (done < count_ && ranges_[done].iov_len <= left) left -= ranges_[done++].iov_len;
            }
        }
        for (size_t k = done; k < count_; ++k) (void)::madvise(ranges_[k].iov_base, ranges_[k].iov_len, MADV_DONTNEED);
        count_ = 0;
    }

private:
    static constexpr int kNotOpened = -2;
    static constexpr int kRefused = -1;
    int pidfd_ = kNotOpened;
    std::array<iovec, 1024> ranges_;
    size_t count_ = 0;
};

}  // namespace

RecordPool::~RecordPool() {
    if (auto [base, bytes] = take_ahead(); base != nullptr) ::munmap(base, bytes);
    for (const auto& [base, bytes] : chunks_) ::munmap(base, bytes);
}

uint8_t* RecordPool::allocate(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (FreePages& f : free_) {
        if (f.bytes != bytes) continue;
        if (!f.held.empty()) {
            uint8_t* page = f.held.back();
            f.held.pop_back();
            return page;
        }
        if (!f.given_back.empty()) {
            uint8_t* page = f.given_back.back();
            f.given_back.pop_back();
            given_back_ -= whole_system_pages(page, bytes).second;
            return page;
        }
        break;
    }
    if (left_ < bytes) map_chunk(bytes);
    uint8_t* page = next_;
    next_ += bytes;
    left_ -= bytes;
    return page;
}

void RecordPool::release(uint8_t* page, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (FreePages& f : free_)
        if (f.bytes == bytes) {
            f.held.push_back(page);
            return;
        }
    free_.push_back(FreePages{bytes, {page}, {}});
}

std::pair<uint8_t*, size_t> RecordPool::whole_system_pages(uint8_t* page, size_t bytes) {
    static const auto small = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = (reinterpret_cast<uintptr_t>(page) + small - 1) / small * small;
    const auto end = (reinterpret_cast<uintptr_t>(page) + bytes) / small * small;
    if (end <= first) return {nullptr, 0};
    return {reinterpret_cast<uint8_t*>(first), static_cast<size_t>(end - first)};
}

size_t RecordPool::held_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mapped_ - given_back_;
}

void RecordPool::keep_at_most(size_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    // Gives the pages' memory back before the lock is let go: they are
    // listed as given back, and handed out, from here on.
    MemoryReturn back;
    // Largest pages first: the most memory for a call.
    std::vector<FreePages*> by_size;
    try {
        by_size.reserve(free_.size());
    } catch (const std::bad_alloc&) {
        return;
    }
    for (FreePages& f : free_) by_size.push_back(&f);
    std::sort(by_size.begin(), by_size.end(),
              [](const FreePages* a, const FreePages* b) { return a->bytes > b->bytes; });
    for (FreePages* f : by_size) {
        while (mapped_ - given_back_ > bytes && !f->held.empty()) {
            uint8_t* page = f->held.back();
            const auto [start, length] = whole_system_pages(page, f->bytes);
            // A page under two system pages may hold none whole; its
            // size is left held.
            if (length == 0) break;
            try {
                f->given_back.push_back(page);
            } catch (const std::bad_alloc&) {
                return;
            }
            f->held.pop_back();
            back.add(start, length);
            given_back_ += length;
        }
    }
}

// Chunks start at one unit and double, so a small write maps
// little; the tail of the last chunk that a page does not fit is left.
// Where the write said what it expects, a chunk takes no more than the part
// of that not yet mapped, and past it chunks are of one unit.
size_t RecordPool::next_chunk_bytes(size_t last, size_t at_least) const {
    size_t bytes = last == 0 ? kChunkUnit : std::min(2 * last, kMostChunk);
    if (expected_ != 0) bytes = std::min(bytes, expected_ - std::min(expected_, mapped_));
    return std::max({bytes, (at_least + kChunkUnit - 1) / kChunkUnit * kChunkUnit, kChunkUnit});
}

void RecordPool::expect(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_ = bytes;
}

void RecordPool::map_chunk(size_t at_least) {
    chunks_.reserve(chunks_.size() + 1);
    const size_t want = next_chunk_bytes(chunks_.empty() ? 0 : chunks_.back().second, at_least);
    auto [base, bytes] = take_ahead();
    if (base != nullptr && bytes < want) {
        ::munmap(base, bytes);
        base = nullptr;
    }
    if (base == nullptr) {
        bytes = want;
        base = map_memory(bytes);
        if (base == nullptr) throw std::bad_alloc();
    }
    chunks_.emplace_back(base, bytes);
    mapped_ += bytes;
    next_ = base;
    left_ = bytes;
    // The first chunk of a write may be its only one: the second is
    // prepared once the first is full.
    if (chunks_.size() >= 2 && (expected_ == 0 || mapped_ < expected_)) start_ahead(next_chunk_bytes(bytes, 0));
}

void RecordPool::start_ahead(size_t bytes) {
    // Mapping is quick; touching is what takes the time.
    uint8_t* base = map_memory(bytes);
    if (base == nullptr) return;  // the next chunk is mapped when needed
    std::unique_ptr<Ahead> ahead;
    try {
        ahead = std::make_unique<Ahead>();
        ahead->threads.reserve(kAheadThreads);
    } catch (const std::bad_alloc&) {
        ::munmap(base, bytes);
        return;
    }
    ahead->base = base;
    ahead->bytes = bytes;
    // In slices on a few threads: placement fills memory faster than one
    // thread makes it. A slice without a thread, or a system without
    // MADV_POPULATE_WRITE, leaves its pages to be made at first touch.
    const size_t pages = bytes / kChunkUnit;
    const size_t slices = std::clamp<size_t>(pages, 1, kAheadThreads);
    for (size_t k = 0; k < slices; ++k) {
        uint8_t* first = base + pages * k / slices * kChunkUnit;
        const size_t length = (pages * (k + 1) / slices - pages * k / slices) * kChunkUnit;
        try {
            ahead->threads.emplace_back([first, length] { (void)::madvise(first, length, MADV_POPULATE_WRITE); });
        } catch (...) {
        }
    }
    ahead_ = std::move(ahead);
}

std::pair<uint8_t*, size_t> RecordPool::take_ahead() {
    if (!ahead_) return {nullptr, 0};
    const std::unique_ptr<Ahead> a = std::move(ahead_);
    for (std::thread& t : a->threads) t.join();
    return {a->base, a->bytes};
}

// ---------------------------------------------------------------------------
// RecordPages

void RecordPages::grow(RecordPool& pool, size_t record_size) {
    const size_t most = std::max<size_t>(1, kMaxPageBytes / std::max<size_t>(record_size, 1)) * record_size;
    const size_t want = pages_.empty() ? kFirstPageRecords * record_size : 2 * pages_.back().capacity;
    const size_t bytes = std::max<size_t>(std::min(want, most), record_size);
    pages_.reserve(pages_.size() + 1);
    pool_ = &pool;
    pages_.push_back(RecordPage{pool.allocate(bytes), 0, bytes});
    capacity_ += bytes;
}

// ---------------------------------------------------------------------------
// SpillFile

namespace {

std::string spill_error(const std::string& path, const std::string& cause) {
    return "cannot move point records to the spill file " + path + ": " + cause;
}
std::string spill_error(const std::string& path, int err) { return spill_error(path, io::os_error_text(err)); }

std::string read_back_error(const std::string& path, const std::string& cause) {
    return "cannot read point records back from the spill file " + path + ": " + cause;
}

constexpr const char* kDamagedBlock = "a block of records does not read back as it was stored";
// Fast enough to keep ahead of the disk on one thread of its own.
constexpr int kPackLevel = 1;

// Byte b of record i goes to b * n + i, a few hundred records at a time
// so that both sides stay in the first-level cache.
constexpr size_t kRegroupRecords = 256;

void regroup(const uint8_t* in, size_t n, size_t r, uint8_t* out) {
    for (size_t i0 = 0; i0 < n; i0 += kRegroupRecords) {
        const size_t i1 = std::min(n, i0 + kRegroupRecords);
        for (size_t b = 0; b < r; ++b) {
            uint8_t* o = out + b * n;
            for (size_t i = i0; i < i1; ++i) o[i] = in[i * r + b];
        }
    }
}

void ungroup(const uint8_t* in, size_t n, size_t r, uint8_t* out) {
    for (size_t i0 = 0; i0 < n; i0 += kRegroupRecords) {
        const size_t i1 = std::min(n, i0 + kRegroupRecords);
        for (size_t b = 0; b < r; ++b) {
            const uint8_t* g = in + b * n;
            for (size_t i = i0; i < i1; ++i) out[i * r + b] = g[i];
        }
    }
}

}  // namespace

Status SpillFile::open(const std::string& base) {
    std::string stem = base;
    if (stem.empty()) {
        std::error_code ec;
        const auto tmp = std::filesystem::temp_directory_path(ec);
        stem = (ec ? std::string("/tmp") : tmp.string()) + "/tevo-copc";
    }
    int err = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Named as the output's other files of the run, so that an output
        // name of any legal length gives a legal one.
        std::string candidate = io::side_file_path(stem, ".spill");
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Reads go through a descriptor of their own, opened while the
            // file still has its name, which goes before anything else can
            // fail.
            const int read_fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
            const int read_err = errno;
            linked_ = ::unlink(candidate.c_str()) != 0;
            path_ = std::move(candidate);
            writer_.emplace(io::FileWriter::adopt(fd));
            if (read_fd < 0) {
                reset();
                return unexpected(spill_error(path_, read_err));
            }
            auto reader = io::PositionalFile::adopt(read_fd);
            if (!reader) {
                reset();
                return unexpected(spill_error(path_, reader.error()));
            }
            reader_ = std::move(*reader);
            // The spill outgrows what the system lets wait in its cache, so
            // most of it would be written back anyway, and a writer that
            // outruns the write-back is held up, placement with it. Past
            // the cache it costs one copy less, and the write-back of new
            // blocks, slow on some systems, is not waited for.
            writer_->write_past_cache();
            return {};
        }
        err = errno;
        if (err != EEXIST) {
            path_ = std::move(candidate);
            break;
        }
    }
    return unexpected(spill_error(path_.empty() ? stem : path_, err));
}

Expected<SpillExtent, std::string> SpillFile::append(const uint8_t* records, size_t bytes, size_t record_size) {
    if (!packer_) {
        ZSTD_CCtx* c = ZSTD_createCCtx();
        if (c == nullptr) throw std::bad_alloc();
        packer_ = std::shared_ptr<void>(c, [](void* p) { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(p)); });
        (void)ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, kPackLevel);
        (void)ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    }
    const uint8_t* block = records;
    if (record_size > 1 && bytes % record_size == 0) {
        regrouped_.resize(bytes);
        regroup(records, bytes / record_size, record_size, regrouped_.data());
        block = regrouped_.data();
    }
    packed_.resize(ZSTD_compressBound(bytes));
    const size_t packed =
        ZSTD_compress2(static_cast<ZSTD_CCtx*>(packer_.get()), packed_.data(), packed_.size(), block, bytes);
    if (ZSTD_isError(packed)) {
        if (ZSTD_getErrorCode(packed) == ZSTD_error_memory_allocation) throw std::bad_alloc();
        return unexpected(spill_error(path_, ZSTD_getErrorName(packed)));
    }
    if (auto w = writer_->write(packed_.data(), packed); !w) return unexpected(spill_error(path_, w.error()));
    const SpillExtent extent{end_, packed, bytes};
    end_ += packed;
    return extent;
}

Status SpillFile::flush() {
    if (auto f = writer_->flush(); !f) return unexpected(spill_error(path_, f.error()));
    return {};
}

Status SpillFile::read(const SpillExtent& e, uint8_t* out, size_t record_size) const {
    std::vector<uint8_t> stored(e.stored);
    auto got = reader_->read_at(e.offset, stored.data(), e.stored);
    if (!got) return unexpected(read_back_error(path_, got.error()));
    if (*got < e.stored) return unexpected(read_back_error(path_, std::string(io::kUnexpectedEof)));
    const bool grouped = record_size > 1 && e.length % record_size == 0;
    std::vector<uint8_t> regrouped;
    uint8_t* target = out;
    if (grouped) {
        regrouped.resize(e.length);
        target = regrouped.data();
    }
    const size_t n = ZSTD_decompress(target, e.length, stored.data(), e.stored);
    if (ZSTD_isError(n) && ZSTD_getErrorCode(n) == ZSTD_error_memory_allocation) throw std::bad_alloc();
    if (ZSTD_isError(n) || n != e.length) return unexpected(read_back_error(path_, kDamagedBlock));
    if (grouped) ungroup(target, e.length / record_size, record_size, out);
    return {};
}

void SpillFile::reset() {
    reader_.reset();
    writer_.reset();
    if (linked_) ::unlink(path_.c_str());
    linked_ = false;
    end_ = 0;
}

// ---------------------------------------------------------------------------
// NodeStore

namespace {

// The records of a node in placement order: the spilled ones read back, then
// those in memory. The node's memory is released.
Expected<std::vector<uint8_t>, std::string> gather_records(NodeBuffer& node, const SpillFile& spill,
                                                           size_t record_size) {
    std::vector<uint8_t> out(node.spilled_bytes + node.records.size());
    size_t at = 0;
    for (const SpillExtent& e : node.spilled) {
        if (auto r = spill.read(e, out.data() + at, record_size); !r) return unexpected(std::move(r).error());
        at += e.length;
    }
    for (const RecordPage& page : node.records.pages()) {
        std::memcpy(out.data() + at, page.data, page.size);
        at += page.size;
    }
    node.records.release();
    return out;
}

}  // namespace

NodeBuffer& NodeStore::buffer_of(const VoxelKey& key) {
    if (auto it = buffers_.find(key); it != buffers_.end()) return *it->second;
    auto made = std::make_unique<NodeBuffer>();
    NodeBuffer& buffer = *made;
    buffers_.try_emplace(key, std::move(made));
    return buffer;
}

CopcStatus NodeStore::append_record(const VoxelKey& key, const las::Header& header, const las::Point& p,
                                    size_t record_size) {
    RecordPages& records = buffer_of(key).records;
    const size_t before = records.capacity();
    auto r = records.append(pool_, header, p, record_size);
    memory_bytes += records.capacity() - before;
    if (!r) return unexpected(CopcError::las(std::move(r).error()));
    return {};
}

NodeStore::~NodeStore() { join_spill(); }

std::vector<std::pair<size_t, NodeBuffer*>> NodeStore::largest_first() const {
    std::vector<std::pair<size_t, NodeBuffer*>> by_size;
    by_size.reserve(buffers_.size());
    for (const auto& [key, node] : buffers_)
        if (!node->records.empty()) by_size.emplace_back(node->records.capacity(), node.get());
    std::sort(by_size.begin(), by_size.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return by_size;
}

CopcStatus NodeStore::spill_if_over_budget() {
    if (auto r = finish_spill(); !r) return r;
    if (memory_bytes <= record_budget()) return {};
    if (auto r = start_spill(false); !r) return r;
    return finish_spill();
}

std::vector<NodeStore::SpillingNode> NodeStore::choose_spill(size_t target, size_t& bytes) {
    // Every allocation comes before the first buffer moves, so that running
    // out of memory leaves the store as it was.
    std::vector<std::pair<size_t, NodeBuffer*>> nodes = largest_first();
    size_t count = 0;
    for (size_t left = memory_bytes; count < nodes.size() && left > target; ++count) left -= nodes[count].first;
    nodes.resize(count);
    std::vector<SpillingNode> chosen;
    chosen.reserve(nodes.size());

    bytes = 0;
    for (auto& [capacity, node] : nodes) {
        const size_t length = node->records.size();
        chosen.push_back(SpillingNode{node, std::exchange(node->records, RecordPages{}), {}});
        node->spilled_bytes += length;
        spilled_bytes += length;
        bytes += capacity;
    }
    return chosen;
}

CopcStatus NodeStore::spill_in_background_if_over_budget() {
    if (pending_ && pending_->done.load(std::memory_order_acquire)) join_spill();
    if (auto r = spill_status(); !r) return r;
    if (pending_) {
        if (memory_bytes <= record_budget()) return {};
        if (auto r = finish_spill(); !r) return r;
    }
    const size_t records = record_budget();
    if (memory_bytes <= records - records / 4) return {};
    return start_spill(true);
}

CopcStatus NodeStore::start_spill(bool background) {
    if (!spill_.is_open())
        if (auto r = spill_.open(spill_base); !r) return unexpected(CopcError::io(std::move(r).error()));
    auto pending = std::make_unique<PendingSpill>();
    pending->nodes = choose_spill(record_budget() / 2, pending->bytes);
    PendingSpill& p = *pending;
    auto write = [&p, &spill = spill_, record_size = record_size] {
        // Blocks of whole records; a page holds whole records.
        const size_t most = record_size == 0 ? SpillFile::kBlockBytes
                                             : std::max<size_t>(1, SpillFile::kBlockBytes / record_size) * record_size;
        std::vector<uint8_t> block;
        auto store = [&](SpillingNode& n) {
            if (block.empty()) return true;
            auto e = spill.append(block.data(), block.size(), record_size);
            block.clear();
            if (!e) {
                p.error = std::move(e).error();
                return false;
            }
            n.blocks.push_back(*e);
            return true;
        };
        try {
            block.reserve(most);
            for (SpillingNode& n : p.nodes) {
                for (const RecordPage& page : n.records.pages()) {
                    for (size_t at = 0; at < page.size;) {
                        const size_t take = std::min(page.size - at, most - block.size());
                        block.insert(block.end(), page.data + at, page.data + at + take);
                        at += take;
                        if (block.size() == most && !store(n)) break;
                    }
                    if (!p.error.empty()) break;
                }
                if (!p.error.empty() || !store(n)) break;
            }
            if (p.error.empty())
                if (auto f = spill.flush(); !f) p.error = std::move(f).error();
        } catch (const std::bad_alloc&) {
            p.out_of_memory = true;
        }
        p.done.store(true, std::memory_order_release);
    };
    pending_ = std::move(pending);
    if (background) {
        try {
            p.thread = std::thread(write);
            return {};
        } catch (...) {
            // No thread to be had: the records are written here.
        }
    }
    write();
    return {};
}

void NodeStore::join_spill() noexcept {
    if (!pending_) return;
    const std::unique_ptr<PendingSpill> p = std::move(pending_);
    if (p->thread.joinable()) p->thread.join();
    // The blocks join their nodes' earlier ones. Were some not written, or
    // not noted for want of memory, the spill has failed, and with it the
    // write: the nodes are never read back.
    try {
        for (SpillingNode& n : p->nodes) {
            std::vector<SpillExtent>& spilled = n.node->spilled;
            if (spilled.empty()) spilled = std::move(n.blocks);
            else spilled.insert(spilled.end(), n.blocks.begin(), n.blocks.end());
        }
    } catch (const std::bad_alloc&) {
        p->out_of_memory = true;
    }
    try {
        for (SpillingNode& n : p->nodes) n.records.release();
    } catch (const std::bad_alloc&) {
        // Pages the pool could not list for reuse stay with it until it ends.
    }
    memory_bytes -= p->bytes;
    // What the pool holds beyond the records' share goes back to the system:
    // that share shrinks as the cell tables grow. The rest is kept for the
    // records that come before the next spill. Trimmed to where a spill
    // starts, the pool made up to a quarter of the budget anew after every
    // spill, a page fault for each system page, and a conversion of 300 M
    // points took 1.3 times as long.
    pool_.keep_at_most(record_budget());
    if (spill_failure_.empty() && !spill_out_of_memory_) {
        spill_failure_ = std::move(p->error);
        spill_out_of_memory_ = p->out_of_memory;
    }
}

size_t NodeStore::record_budget() const { return budget - std::min(other_bytes, budget - budget / 8); }

CopcStatus NodeStore::finish_spill() {
    join_spill();
    return spill_status();
}

CopcStatus NodeStore::spill_status() const {
    if (spill_out_of_memory_) throw std::bad_alloc();
    if (!spill_failure_.empty()) return unexpected(CopcError::io(spill_failure_));
    return {};
}

Expected<std::vector<uint8_t>, CopcError> NodeStore::take(const VoxelKey& key) {
    if (auto r = finish_spill(); !r) return unexpected(std::move(r).error());
    auto it = buffers_.find(key);
    if (it == buffers_.end()) return std::vector<uint8_t>{};
    const std::unique_ptr<NodeBuffer> node = std::move(it.value());
    buffers_.erase(it);
    memory_bytes -= node->records.capacity();
    auto records = gather_records(*node, spill_, record_size);
    if (!records) return unexpected(CopcError::io(std::move(records).error()));
    return std::move(*records);
}

NodeStore::Buffers NodeStore::take_all() {
    join_spill();
    memory_bytes = 0;
    return std::exchange(buffers_, {});
}

}  // namespace tevo::copc::detail
