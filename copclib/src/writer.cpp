#include "tevo/copc/writer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <tsl/robin_map.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "tevo/common/bytes.hpp"
#include "tevo/common/utf8.hpp"
#include "tevo/copc/compressor.hpp"
#include "tevo/crs/epsg.hpp"
#include "tevo/crs/reader.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::copc {

namespace {

constexpr uint16_t kWktRecordId = 2112;
constexpr const char* kOutOfMemory = "memory allocation failed: the points do not fit in memory";
constexpr const char* kWriteCancelled = "the write was cancelled";
constexpr const char* kNotComplete = "the COPC file is not complete: it was never closed";
// Records close compresses between two looks at the cancel check within a node.
constexpr size_t kCancelCheckRecords = size_t{1} << 16;
constexpr const char* kProjectionUserId = "LASF_Projection";
// Close reads spilled records back in pieces of about this many bytes.
constexpr uint64_t kSpillReadBytes = uint64_t{4} << 20;

// The record-filter names are pure ASCII, and no non-ASCII character lower-cases
// to a single one of their letters, so ASCII lower-casing decides exactly as
// full Unicode lower-casing would.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Name and extension the way path libraries split them: a name that starts
// with a dot and holds no other dot has no extension.
struct NameParts {
    std::string stem;
    std::optional<std::string> ext;
};
NameParts split_extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (name == ".." || dot == std::string::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

bool is_copc_laz_name(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    const NameParts outer = split_extension(name);
    if (!outer.ext) return false;
    const NameParts inner = split_extension(outer.stem);
    if (!inner.ext) return false;
    if (!utf8::is_valid(outer.stem) || !utf8::is_valid(*outer.ext) || !utf8::is_valid(*inner.ext)) return false;
    return ascii_lower(*inner.ext) == "copc" && ascii_lower(*outer.ext) == "laz";
}

enum class FilterAction { Drop, KeepWkt, Keep };

FilterAction filter_record(const las::Vlr& v) {
    const std::string user = ascii_lower(v.user_id);
    const uint16_t id = v.record_id;
    if (user == "copc" && (id == 1 || id == 1000)) return FilterAction::Drop;
    if (user == "lasf_spec" && ((id >= 100 && id <= 354) || id == 65535)) return FilterAction::Drop;
    if (user == "laszip encoded" && id == laz::kLazVlrRecordId) return FilterAction::Drop;
    if (user == "lasf_projection") {
        if (id == 34735 || id == 34736 || id == 34737) return FilterAction::Drop;
        if (id == kWktRecordId) return FilterAction::KeepWkt;
    }
    return FilterAction::Keep;
}

bool is_leap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
bool valid_day_of_year(uint16_t day, uint16_t year) { return day >= 1 && day <= (is_leap(year) ? 366 : 365); }

bool is_normal(double v) { return std::fpclassify(v) == FP_NORMAL; }

// A stretch of one node's records in the spill file.
struct SpillExtent {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The memory of the node records: chunks mapped in huge pages where the
// system allows, cut into the pages that RecordPages asks for. Placement
// writes hundreds of MB of records, a few bytes at a time into pages all
// over memory; in small pages each first touch is a fault of its own and
// most writes also miss the address cache. A page given back is kept for the
// next page of its size, so memory freed by spilling is used again; the
// chunks go back to the system with the pool.
class RecordPool {
public:
    RecordPool() = default;
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;
    ~RecordPool() {
        for (const auto& [base, bytes] : chunks_) ::munmap(base, bytes);
    }

    uint8_t* allocate(size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [size, list] : free_)
            if (size == bytes && !list.empty()) {
                uint8_t* page = list.back();
                list.pop_back();
                return page;
            }
        if (left_ < bytes) map_chunk(bytes);
        uint8_t* page = next_;
        next_ += bytes;
        left_ -= bytes;
        return page;
    }

    void release(uint8_t* page, size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [size, list] : free_)
            if (size == bytes) {
                list.push_back(page);
                return;
            }
        free_.emplace_back(bytes, std::vector<uint8_t*>{page});
    }

private:
    static constexpr size_t kHugePage = size_t{2} << 20;
    static constexpr size_t kMostChunk = size_t{32} << 20;

    // Chunks start at one huge page and double, so a small write maps
    // little; the tail of the last chunk that a page does not fit is left.
    void map_chunk(size_t at_least) {
        const size_t want = std::max(chunks_.empty() ? kHugePage : std::min(2 * chunks_.back().second, kMostChunk),
                                     (at_least + kHugePage - 1) / kHugePage * kHugePage);
        // Mapped one huge page larger, then cut to a huge-page boundary.
        void* p = ::mmap(nullptr, want + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        auto* raw = static_cast<uint8_t*>(p);
        const auto address = reinterpret_cast<uintptr_t>(raw);
        const size_t head = (kHugePage - address % kHugePage) % kHugePage;
        if (head > 0) ::munmap(raw, head);
        ::munmap(raw + head + want, kHugePage - head);  // head < kHugePage: never empty
        (void)::madvise(raw + head, want, MADV_HUGEPAGE);
        chunks_.emplace_back(raw + head, want);
        next_ = raw + head;
        left_ = want;
    }

    std::mutex mutex_;
    std::vector<std::pair<uint8_t*, size_t>> chunks_;  // base, bytes
    uint8_t* next_ = nullptr;
    size_t left_ = 0;
    std::vector<std::pair<size_t, std::vector<uint8_t*>>> free_;  // by page size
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

    void grow(RecordPool& pool, size_t record_size) {
        const size_t most = std::max<size_t>(1, kMaxPageBytes / std::max<size_t>(record_size, 1)) * record_size;
        const size_t want = pages_.empty() ? kFirstPageRecords * record_size : 2 * pages_.back().capacity;
        const size_t bytes = std::max<size_t>(std::min(want, most), record_size);
        pages_.reserve(pages_.size() + 1);
        pool_ = &pool;
        pages_.push_back(RecordPage{pool.allocate(bytes), 0, bytes});
        capacity_ += bytes;
    }

    RecordPool* pool_ = nullptr;
    std::vector<RecordPage> pages_;
    size_t bytes_ = 0;
    size_t capacity_ = 0;
};

// The records of one node not yet written: those moved to the spill file
// (oldest first), then those still in memory.
struct NodeBuffer {
    RecordPages records;
    std::vector<SpillExtent> spilled;
    uint64_t spilled_bytes = 0;
};

std::string spill_error(const std::string& path, int err) {
    return "cannot move point records to the spill file " + path + ": " + io::os_error_text(err);
}

// The scratch file that takes node buffers beyond the memory budget. Its name
// is taken by an exclusive create, so it never replaces another file, and it
// is unlinked at once: it disappears with its descriptor however the writer
// ends, even when the process is killed.
class SpillFile {
public:
    SpillFile() = default;
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    ~SpillFile() { reset(); }

    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // `base` is the output path; without one, the spill file goes to the
    // temporary directory.
    Status open(const std::string& base) {
        static std::atomic<unsigned> counter{0};
        std::string stem = base;
        if (stem.empty()) {
            std::error_code ec;
            const auto tmp = std::filesystem::temp_directory_path(ec);
            stem = (ec ? std::string("/tmp") : tmp.string()) + "/tevo-copc";
        }
        int err = 0;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = stem + ".spill-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
            const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                fd_ = fd;
                path_ = std::move(candidate);
                linked_ = ::unlink(path_.c_str()) != 0;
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

    // Appends the pages one after another at the end, as one stretch; on
    // failure nothing counts as written.
    Expected<SpillExtent, std::string> append(const RecordPages& records) {
        const SpillExtent extent{end_, records.size()};
        uint64_t at = end_;
        for (const RecordPage& page : records.pages()) {
            size_t done = 0;
            while (done < page.size) {
                const ssize_t w = ::pwrite(fd_, page.data + done, page.size - done, static_cast<off_t>(at + done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return unexpected(spill_error(path_, w < 0 ? errno : ENOSPC));
                done += static_cast<size_t>(w);
            }
            at += page.size;
        }
        end_ = at;
        return extent;
    }

    // Safe from several threads at once.
    Status read(const SpillExtent& e, uint8_t* out) const {
        size_t done = 0;
        while (done < e.length) {
            const ssize_t r = ::pread(fd_, out + done, e.length - done, static_cast<off_t>(e.offset + done));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0)
                return unexpected("cannot read point records back from the spill file " + path_ + ": " +
                                  io::os_error_text(errno));
            if (r == 0)
                return unexpected("cannot read point records back from the spill file " + path_ + ": " +
                                  std::string(io::kUnexpectedEof));
            done += static_cast<size_t>(r);
        }
        return {};
    }

    void reset() {
        if (fd_ >= 0) ::close(fd_);
        if (linked_) ::unlink(path_.c_str());
        fd_ = -1;
        linked_ = false;
        end_ = 0;
    }

private:
    int fd_ = -1;
    bool linked_ = false;
    uint64_t end_ = 0;
    std::string path_;
};

// The records of a node in placement order: the spilled ones read back, then
// those in memory. The node's memory is released.
Expected<std::vector<uint8_t>, std::string> gather_records(NodeBuffer& node, const SpillFile& spill) {
    std::vector<uint8_t> out(node.spilled_bytes + node.records.size());
    size_t at = 0;
    for (const SpillExtent& e : node.spilled) {
        if (auto r = spill.read(e, out.data() + at); !r) return unexpected(std::move(r).error());
        at += e.length;
    }
    for (const RecordPage& page : node.records.pages()) {
        std::memcpy(out.data() + at, page.data, page.size);
        at += page.size;
    }
    node.records.release();
    return out;
}

// A node of the writer's tree with what batch placement needs of it.
struct NodeSlot {
    OctreeNode* node = nullptr;
    NodeBuffer* buffer = nullptr;
    unsigned worker = 0;  // the thread that appends its records
};

}  // namespace

// ---------------------------------------------------------------------------
// Writer state

struct CopcWriter::State {
    las::Header header;
    std::optional<CopcCompressor> compressor;
    std::vector<Entry> entries;
    OctreeNode root;
    // Before the node buffers, whose pages it holds: it ends after them.
    RecordPool record_pool;
    // Node buffers keep their address while others are added, so batch
    // placement can hand them to several threads. Like every table of the
    // writer, these grow by building the larger table first: an allocation
    // that fails leaves them as they were, for close and the destructor.
    tsl::robin_map<VoxelKey, std::unique_ptr<NodeBuffer>, VoxelKeyHash> node_buffers;
    OccupiedCells occupied_cells;
    // Every node of the tree by key, with its buffer once it has one and the
    // thread of batch placement that appends to it; the slots keep their
    // address while nodes are added.
    tsl::robin_map<VoxelKey, std::unique_ptr<NodeSlot>, VoxelKeyHash> node_index;
    // Where the spill file goes (beside the output), the memory budget of the
    // node buffers, and their bytes in memory now (capacity, as allocated).
    std::string output_path;
    // The file under its own name until commit (writers made by create).
    std::optional<io::StagedFile> staged;
    std::function<bool()> cancel_check;
    size_t spill_budget = kDefaultSpillBudget;
    size_t buffered_bytes = 0;
    uint64_t spilled_bytes = 0;
    SpillFile spill;
    // Bytes of one stored record (the LASzip items' sizes).
    size_t record_size = 0;
    uint64_t start_offset = 0;
    CopcInfo info;
    int32_t min_node_size = kDefaultMinNodeSize;
    int32_t max_node_size = kDefaultMaxNodeSize;
    unsigned compression_threads = 0;
    // Close starts a node only while the record bytes from the first node not
    // yet written to it stay within this window, so that few finished chunks
    // wait for the stream.
    size_t close_window_bytes = kCloseWindowBytes;
    bool closed = false;
    // What a close that had begun to write failed with.
    std::optional<CopcError> failure;
    Bounds root_cube;
    // Scratch lists of the node searches, kept to spare an allocation per point.
    std::vector<OctreeNode*> stack;
    std::vector<OctreeNode*> candidates;

    void update_gps(const las::Point& p) {
        if (!p.gps_time) return;
        const double t = *p.gps_time;
        if (t < info.gpstime_minimum) info.gpstime_minimum = t;
        if (t > info.gpstime_maximum) info.gpstime_maximum = t;
    }

    OctreeNode make_child(const VoxelKey& key) const {
        OctreeNode n = OctreeNode::create();
        n.entry.key = key;
        n.bounds = key.bounds(root_cube);
        return n;
    }

    void add_to_index(OctreeNode& node) {
        auto slot = std::make_unique<NodeSlot>();
        slot->node = &node;
        node_index.try_emplace(node.entry.key, std::move(slot));
    }

    // A node gets all eight children or, when an allocation fails, none.
    // They are kept in room reserved for eight, so their addresses hold.
    void create_children(OctreeNode& node) {
        std::vector<OctreeNode> children;
        children.reserve(8);
        for (const VoxelKey& k : node.entry.key.children()) children.push_back(make_child(k));
        node.children = std::move(children);
        for (OctreeNode& child : node.children) add_to_index(child);
    }

    NodeBuffer& buffer_of(const VoxelKey& key) {
        if (auto it = node_buffers.find(key); it != node_buffers.end()) return *it->second;
        auto made = std::make_unique<NodeBuffer>();
        NodeBuffer& buffer = *made;
        node_buffers.try_emplace(key, std::move(made));
        return buffer;
    }

    CopcStatus append_record(const VoxelKey& key, const las::Point& p) {
        RecordPages& records = buffer_of(key).records;
        const size_t before = records.capacity();
        auto r = records.append(record_pool, header, p, record_size);
        buffered_bytes += records.capacity() - before;
        if (!r) return unexpected(CopcError::las(std::move(r).error()));
        return {};
    }

    // Moves the largest node buffers to the spill file until half the budget
    // is free, so that spilling happens in a few long writes. The records keep
    // their order: a node's spilled stretches come before what it gathers next.
    CopcStatus spill_if_over_budget() {
        if (buffered_bytes <= spill_budget) return {};
        if (!spill.is_open())
            if (auto r = spill.open(output_path); !r) return unexpected(CopcError::io(std::move(r).error()));
        std::vector<std::pair<size_t, NodeBuffer*>> by_size;
        by_size.reserve(node_buffers.size());
        for (const auto& [key, node] : node_buffers)
            if (!node->records.empty()) by_size.emplace_back(node->records.capacity(), node.get());
        std::sort(by_size.begin(), by_size.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        const size_t target = spill_budget / 2;
        for (auto& [capacity, node] : by_size) {
            if (buffered_bytes <= target) break;
            auto extent = spill.append(node->records);
            if (!extent) return unexpected(CopcError::io(std::move(extent).error()));
            node->spilled.push_back(*extent);
            node->spilled_bytes += extent->length;
            spilled_bytes += extent->length;
            buffered_bytes -= capacity;
            node->records.release();
        }
        return {};
    }

    // Takes a node's records out of the map, spilled ones included.
    Expected<std::vector<uint8_t>, CopcError> take_node(const VoxelKey& key) {
        auto it = node_buffers.find(key);
        if (it == node_buffers.end()) return std::vector<uint8_t>{};
        const std::unique_ptr<NodeBuffer> node = std::move(it.value());
        node_buffers.erase(it);
        if (auto slot = node_index.find(key); slot != node_index.end()) slot->second->buffer = nullptr;
        buffered_bytes -= node->records.capacity();
        auto records = gather_records(*node, spill);
        if (!records) return unexpected(CopcError::io(std::move(records).error()));
        return std::move(*records);
    }
};

CopcWriter::CopcWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
CopcWriter::CopcWriter(CopcWriter&&) noexcept = default;
CopcWriter& CopcWriter::operator=(CopcWriter&& o) noexcept {
    if (this != &o) {
        release();
        s_ = std::move(o.s_);
    }
    return *this;
}
CopcWriter::~CopcWriter() { release(); }

const las::Header& CopcWriter::header() const { return s_->header; }
const OctreeNode& CopcWriter::root() const { return s_->root; }
const std::vector<Entry>& CopcWriter::entries() const { return s_->entries; }
const CopcInfo& CopcWriter::info() const { return s_->info; }
bool CopcWriter::closed() const { return s_->closed; }
int32_t CopcWriter::min_node_size() const { return s_->min_node_size; }
int32_t CopcWriter::max_node_size() const { return s_->max_node_size; }
uint64_t CopcWriter::start_offset() const { return s_->start_offset; }
size_t CopcWriter::buffered_bytes(const VoxelKey& key) const {
    auto it = s_->node_buffers.find(key);
    return it == s_->node_buffers.end() ? 0 : it->second->records.size();
}
size_t CopcWriter::occupied_cell_count() const { return s_->occupied_cells.size(); }
uint64_t CopcWriter::spilled_bytes() const { return s_->spilled_bytes; }
size_t CopcWriter::memory_buffered_bytes() const { return s_->buffered_bytes; }
void CopcWriter::set_spill_budget(size_t bytes) {
    if (s_) s_->spill_budget = bytes;
}
void CopcWriter::set_cancel_check(std::function<bool()> cancelled) {
    if (s_) s_->cancel_check = std::move(cancelled);
}
std::string CopcWriter::file_path() const {
    if (!s_ || !s_->staged) return {};
    return s_->staged->committed() ? s_->staged->target() : s_->staged->path();
}
void CopcWriter::set_compression_threads(unsigned threads, size_t window_bytes) {
    if (!s_) return;
    s_->compression_threads = threads;
    s_->close_window_bytes = window_bytes;
}

// ---------------------------------------------------------------------------
// Creation

Expected<CopcWriter, CopcError> CopcWriter::create(const std::string& path, las::Header header) {
    if (!is_copc_laz_name(path)) return unexpected(CopcError::of(CopcErrorKind::WrongCopcExtension));
    auto file = io::StagedFile::create(path);
    if (!file) return unexpected(CopcError::io(std::move(file).error()));
    // On failure the staged file goes with `file`: nothing is left behind.
    auto w = begin(std::move(file->second), std::move(header), 0, 0);
    if (w) {
        w->s_->output_path = path;
        w->s_->staged.emplace(std::move(file->first));
    }
    return w;
}

Expected<CopcWriter, CopcError> CopcWriter::begin(io::FileWriter stream, las::Header input, int32_t min_node_size,
                                                  int32_t max_node_size) {
    auto s = std::make_unique<State>();
    s->start_offset = stream.tell();
    s->min_node_size = min_node_size > 0 ? min_node_size : kDefaultMinNodeSize;
    s->max_node_size = max_node_size > 0 ? max_node_size : kDefaultMaxNodeSize;
    if (s->min_node_size >= s->max_node_size) return unexpected(CopcError::of(CopcErrorKind::InvalidNodeSize));

    // Record filter: kept VLRs, then WKT records moved up from the EVLRs.
    std::vector<las::Vlr> vlrs;
    std::vector<las::Vlr> evlrs;
    std::vector<las::Vlr> moved_wkt;
    bool has_wkt = false;
    for (const las::Vlr& v : input.vlrs) {
        switch (filter_record(v)) {
            case FilterAction::Drop: break;
            case FilterAction::KeepWkt: {
                las::Vlr w = v;
                w.data = patch_vertical_datum_type(v.data);
                vlrs.push_back(std::move(w));
                has_wkt = true;
                break;
            }
            case FilterAction::Keep: vlrs.push_back(v); break;
        }
    }
    for (const las::Vlr& v : input.evlrs) {
        switch (filter_record(v)) {
            case FilterAction::Drop: break;
            case FilterAction::KeepWkt: {
                las::Vlr w = v;
                w.data = patch_vertical_datum_type(v.data);
                moved_wkt.push_back(std::move(w));
                has_wkt = true;
                break;
            }
            case FilterAction::Keep: evlrs.push_back(v); break;
        }
    }
    for (las::Vlr& w : moved_wkt) vlrs.push_back(std::move(w));

    if (!has_wkt) {
        auto codes = crs::horizontal_and_vertical_epsg(input);
        if (!codes) return unexpected(CopcError::invalid_crs(codes.error().message(), codes.error().debug()));
        auto def = crs::epsg_definition(codes->horizontal);
        if (!def) return unexpected(CopcError::invalid_epsg_code(codes->horizontal));
        las::Vlr w;
        w.user_id = kProjectionUserId;
        w.record_id = kWktRecordId;
        w.data.assign(def->wkt.begin(), def->wkt.end());
        vlrs.push_back(std::move(w));
    }

    const Bounds& box = input.bounds;
    if (!is_normal(box.max.x - box.min.x) || !is_normal(box.max.y - box.min.y) || !is_normal(box.max.z - box.min.z))
        return unexpected(CopcError::invalid_bounds(box));

    if (auto raw = input.into_raw(); !raw) return unexpected(CopcError::las(std::move(raw).error()));

    // The output header: LAS 1.4, format 6, 7 or 8 (1 and 3 gain the two bytes
    // of the extended record, so extra bytes keep their count), compressed.
    las::Header h = std::move(input);
    uint8_t number = 0;
    {
        auto n = h.point_format.to_u8();
        if (!n) return unexpected(CopcError::las(std::move(n).error()));
        number = *n;
    }
    switch (number) {
        case 1: number = 6; break;
        case 3: number = 7; break;
        case 6:
        case 7:
        case 8: break;
        default: return unexpected(CopcError::las("invalid point format: point format " + std::to_string(number)));
    }
    const uint16_t extra = h.point_format.extra_bytes;
    h.point_format = las::Format::for_number(number);
    h.point_format.extra_bytes = extra;
    h.point_format.is_compressed = true;
    h.version = {1, 4};
    // Only the GPS-time type and synthetic-return bits describe the points
    // that are kept; the waveform bits would point at data the file lacks.
    h.global_encoding = static_cast<uint16_t>((h.global_encoding & 0x0009) | 0x0010);
    h.generating_software = kGeneratingSoftware;
    if (!valid_day_of_year(h.file_creation_day_of_year, h.file_creation_year)) {
        h.file_creation_day_of_year = 0;
        h.file_creation_year = 0;
    }
    h.number_of_points = 0;
    h.number_of_points_by_return = {};
    h.padding.clear();
    h.vlr_padding.clear();
    h.point_padding.clear();
    h.start_of_waveform_data_packet_record = 0;

    // LASzip record: Point14, then RGB14 or RGBNIR14, then Byte14 for extra bytes.
    laz::LazVlr laz_vlr = laz::LazVlr::from_items(laz::items_for_format(number, extra));
    laz_vlr.compressor = laz::kCompressorLayeredChunked;
    laz_vlr.coder = 0;
    laz_vlr.version_major = 2;
    laz_vlr.version_minor = 2;
    laz_vlr.version_revision = 0;
    laz_vlr.options = 0;
    laz_vlr.chunk_size = laz::kVariableChunkSize;
    laz_vlr.number_of_special_evlrs = -1;
    laz_vlr.offset_to_special_evlrs = -1;
    las::Vlr laz_record;
    laz_record.user_id = laz::kLazVlrUserId;
    laz_record.record_id = laz::kLazVlrRecordId;
    laz_record.description = laz::kLazVlrDescription;
    laz_record.data = laz_vlr.serialize();

    h.vlrs.clear();
    h.vlrs.push_back(CopcInfo{}.to_vlr());
    h.vlrs.push_back(std::move(laz_record));
    for (las::Vlr& v : vlrs) h.vlrs.push_back(std::move(v));
    h.evlrs = std::move(evlrs);

    if (auto w = h.write_to(stream); !w) return unexpected(CopcError::las(std::move(w).error()));

    const RootCube cube = RootCube::of(box);
    s->root_cube = cube.bounds();
    s->root = OctreeNode::create();
    s->root.entry.key = VoxelKey::root();
    s->root.bounds = s->root_cube;
    s->add_to_index(s->root);
    s->info.center_x = cube.center_x;
    s->info.center_y = cube.center_y;
    s->info.center_z = cube.center_z;
    s->info.halfsize = cube.halfsize;
    s->info.gpstime_minimum = std::numeric_limits<double>::max();
    s->info.gpstime_maximum = -std::numeric_limits<double>::max();
    s->header = std::move(h);

    auto compressor = CopcCompressor::create(std::move(stream), std::move(laz_vlr));
    if (!compressor) return unexpected(std::move(compressor).error());
    s->compressor.emplace(std::move(*compressor));
    s->record_size = s->compressor->laz_vlr().record_size();
    return CopcWriter(std::move(s));
}

// ---------------------------------------------------------------------------
// Placement

namespace {

enum class ChainStep { Child, OnFace, InNone };

// 2^-k for k = 0 to 62: multiplying by it is exactly dividing by 2^k.
constexpr std::array<double, 63> kInversePowersOfTwo = [] {
    std::array<double, 63> out{};
    for (size_t k = 0; k < out.size(); ++k) out[k] = 1.0 / static_cast<double>(uint64_t{1} << k);
    return out;
}();

// One step down a point's chain: the child of `key` (whose box is `box`) that
// holds the point, with `box` narrowed to it. A child's extent on an axis
// depends only on its bit for that axis; the middle is child 0's maximum as
// VoxelKey::bounds computes it (an even index is never the last, which bounds
// moves onto the root's face).
ChainStep chain_step(const Bounds& root_cube, const VoxelKey& key, const las::Point& p, Bounds& box, size_t& child) {
    const double side = (root_cube.max.x - root_cube.min.x) *
                        kInversePowersOfTwo[static_cast<size_t>(std::clamp<int64_t>(int64_t{key.level} + 1, 0, 62))];
    const Vector mid{root_cube.min.x + (static_cast<double>(2 * key.x) + 1) * side,
                     root_cube.min.y + (static_cast<double>(2 * key.y) + 1) * side,
                     root_cube.min.z + (static_cast<double>(2 * key.z) + 1) * side};
    const bool lx = p.x >= box.min.x && p.x <= mid.x, hx = p.x >= mid.x && p.x <= box.max.x;
    const bool ly = p.y >= box.min.y && p.y <= mid.y, hy = p.y >= mid.y && p.y <= box.max.y;
    const bool lz = p.z >= box.min.z && p.z <= mid.z, hz = p.z >= mid.z && p.z <= box.max.z;
    if ((lx && hx) || (ly && hy) || (lz && hz)) return ChainStep::OnFace;
    if (!(lx || hx) || !(ly || hy) || !(lz || hz)) return ChainStep::InNone;
    (hx ? box.min.x : box.max.x) = mid.x;
    (hy ? box.min.y : box.max.y) = mid.y;
    (hz ? box.min.z : box.max.z) = mid.z;
    child = size_t{hx} | (size_t{hy} << 1) | (size_t{hz} << 2);
    return ChainStep::Child;
}

}  // namespace

CopcStatus CopcWriter::write(PointSource& source, int32_t num_points) {
    // A released writer has nothing left to write to: it counts as closed.
    if (!s_ || s_->closed) return unexpected(CopcError::of(CopcErrorKind::ClosedWriter));
    if (s_->failure) return unexpected(*s_->failure);
    State& s = *s_;

    const int32_t n = num_points;
    const bool grid = int64_t{n} >= int64_t{s.min_node_size} + int64_t{s.max_node_size};
    const uint64_t max_depth = grid ? grid_max_depth(n, s.max_node_size) : 0;
    int64_t index = 0;
    std::optional<CopcError> remembered;
    std::optional<CopcError> placement_error;
    las::Point p;
    bool exhausted = false;
    // Grid placement holds every record until close; running out of memory is
    // reported as an error of this write, never as an abort of the process.
    try {
        // A fresh tree takes the announced points in batches on every core;
        // what comes beyond them goes one by one, by capacity.
        if (grid && s.root.children.empty() && s.occupied_cells.size() == 0 && s.node_buffers.empty())
            exhausted = place_in_batches(source, n, max_depth, index, remembered, placement_error);
        while (!exhausted && !placement_error && source.next(p)) {
            const int64_t i = index++;
            if (!s.header.point_matches_format(p)) {
                remembered = CopcError::point_attributes_do_not_match(s.header.point_format);
                continue;
            }
            if (!contains(s.root.bounds, p.x, p.y, p.z)) {
                if (!remembered) remembered = CopcError::point_not_in_bounds();
                continue;
            }
            CopcStatus placed = grid && i < int64_t{n} ? place_point_by_grid(p, max_depth) : place_point_by_capacity(p);
            if (!placed) {
                placement_error = std::move(placed).error();
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        placement_error = CopcError::io(kOutOfMemory);
    }

    CopcStatus closed = close();
    // What stopped the placement is the cause of a failure at close (a file
    // left without points, say), and the error to report.
    if (placement_error) return unexpected(std::move(*placement_error));
    if (!closed) return closed;
    if (remembered) return unexpected(std::move(*remembered));
    return {};
}

CopcStatus CopcWriter::place_point_by_capacity(const las::Point& p) {
    State& s = *s_;
    OctreeNode* target = nullptr;
    std::vector<OctreeNode*>& stack = s.stack;
    stack.assign(1, &s.root);
    while (!stack.empty()) {
        OctreeNode* node = stack.back();
        stack.pop_back();
        if (!contains(node->bounds, p.x, p.y, p.z)) continue;
        if (node->entry.point_count < s.max_node_size) {
            target = node;
            break;
        }
        if (node->children.empty()) s.create_children(*node);
        for (OctreeNode& child : node->children) stack.push_back(&child);
    }
    if (target == nullptr) return unexpected(CopcError::of(CopcErrorKind::PointNotAddedToAnyNode));

    // The record is stored before the point is counted, so that a point the
    // header's transforms cannot hold leaves no trace in counts and bounds.
    if (auto r = s.append_record(target->entry.key, p); !r) return r;
    target->entry.point_count += 1;
    s.header.add_point(p);
    s.update_gps(p);

    if (target->entry.point_count >= s.max_node_size) {
        auto buffer = s.take_node(target->entry.key);
        if (!buffer) return unexpected(std::move(buffer).error());
        auto chunk = s.compressor->compress_chunk(std::move(*buffer));
        if (!chunk) return unexpected(CopcError::io(std::move(chunk).error()));
        s.entries.push_back(Entry{target->entry.key, chunk->chunk_start, static_cast<int32_t>(chunk->byte_count),
                                  static_cast<int32_t>(chunk->point_count)});
    }
    return s.spill_if_over_budget();
}

// The candidates of a point that lies inside one child cube per level form
// a single chain from the root down. A child's extent on an axis depends only
// on its bit for that axis: the low half runs from the node's minimum to child
// 0's maximum, the high half from there to the node's maximum (the cube
// arithmetic gives exactly these values), so two range tests per axis find
// the child, where the general search tests all eight cubes. The node's box
// is carried down from its parent and the middle computed as child 0's cube
// is, so the walk reads no cube of the tree: one memory line per level. A
// point on a face between two children, where the general search collects
// several branches, is left to it (false); so is one outside the root cube.
bool CopcWriter::place_point_on_chain(const las::Point& p, uint64_t max_depth) {
    State& s = *s_;
    std::vector<OctreeNode*>& chain = s.candidates;
    chain.clear();
    OctreeNode* node = &s.root;
    Bounds box = s.root.bounds;
    if (!contains(box, p.x, p.y, p.z)) return false;
    for (;;) {
        const VoxelKey& key = node->entry.key;
        if (node->children.empty() && static_cast<uint64_t>(key.level) < max_depth) s.create_children(*node);
        chain.push_back(node);
        if (node->children.empty()) break;
        size_t child = 0;
        const ChainStep step = chain_step(s.root_cube, key, p, box, child);
        if (step == ChainStep::OnFace) return false;
        if (step == ChainStep::InNone) break;  // the chain ends here
        node = &node->children[child];
    }
    return true;
}

// Every node whose cube holds the point, depth first from the root (the last
// child first), creating children down to max_depth on the way.
void CopcWriter::search_candidates(const las::Point& p, uint64_t max_depth) {
    State& s = *s_;
    std::vector<OctreeNode*>& stack = s.stack;
    s.candidates.clear();
    stack.assign(1, &s.root);
    while (!stack.empty()) {
        OctreeNode* node = stack.back();
        stack.pop_back();
        if (!contains(node->bounds, p.x, p.y, p.z)) continue;
        if (node->children.empty() && static_cast<uint64_t>(node->entry.key.level) < max_depth)
            s.create_children(*node);
        s.candidates.push_back(node);
        for (OctreeNode& child : node->children) stack.push_back(&child);
    }
}

CopcStatus CopcWriter::place_point_by_grid(const las::Point& p, uint64_t max_depth) {
    if (place_point_on_chain(p, max_depth)) return place_point_in_cells(p);
    search_candidates(p, max_depth);
    if (s_->candidates.empty()) return place_point_by_capacity(p);
    return place_point_in_cells(p);
}

// The first candidate whose cell is free takes the point, else the last one.
CopcStatus CopcWriter::place_point_in_cells(const las::Point& p) {
    State& s = *s_;
    const std::vector<OctreeNode*>& candidates = s.candidates;
    OctreeNode* chosen = candidates.back();
    for (OctreeNode* c : candidates) {
        const uint64_t key = grid_cell_key(static_cast<uint32_t>(c->entry.key.level), s.info, p.x, p.y, p.z);
        if (s.occupied_cells.insert(key)) {
            chosen = c;
            break;
        }
    }

    if (auto r = s.append_record(chosen->entry.key, p); !r) return r;
    chosen->entry.point_count += 1;
    s.header.add_point(p);
    s.update_gps(p);
    return s.spill_if_over_budget();
}

// ---------------------------------------------------------------------------
// Grid placement in batches
//
// One by one, a point takes the cell of the first level on its chain whose
// cell is still free. Whether it reaches level L depends only on the cells of
// the levels above, so a batch can be placed a level at a time: at level L the
// points still unplaced claim their cells in point order, the first claim of a
// cell wins, and the losers go on to L + 1. That gives every point the level
// it would get one by one. Within a level the cells are split by block among
// the threads, each claiming its own in point order. Checking, encoding and
// the chain arithmetic run on all threads too; the tree, the header and the
// counts are updated in point order on the calling thread, and the records go
// to their nodes' buffers split by node.

namespace {

// Batches start small and double up to the largest, so that a small file
// or an early error pulls few points more than it needs.
constexpr size_t kFirstPlacementBatch = size_t{1} << 13;
constexpr size_t kPlacementBatch = size_t{1} << 17;
constexpr uint8_t kNoLevel = 0xFF;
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

VoxelKey ancestor(const VoxelKey& key, int32_t level) {
    const int shift = key.level - level;
    return VoxelKey{level, key.x >> shift, key.y >> shift, key.z >> shift};
}

// [begin, end) of worker t's share of n items.
std::pair<size_t, size_t> share(size_t n, unsigned t, unsigned workers) {
    return {n * t / workers, n * (t + 1) / workers};
}

}  // namespace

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
        if (p.gps_time) {
            gps_min = std::min(gps_min, *p.gps_time);
            gps_max = std::max(gps_max, *p.gps_time);
        }
    }
};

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
    std::vector<uint32_t> shard;      // the thread that appends its record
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
        shard.resize(n);
        slot.resize(n);
        searched_runs.resize(n);
    }
};

bool CopcWriter::place_in_batches(PointSource& source, int32_t num_points, uint64_t max_depth, int64_t& index,
                                  std::optional<CopcError>& remembered, std::optional<CopcError>& placement_error) {
    State& s = *s_;
    // One core is left to the thread that pulls the points.
    unsigned threads = s.compression_threads == 0 ? std::max(1u, laz::usable_cpu_count() - 1) : s.compression_threads;
    threads = std::max(1u, std::min(threads, 64u));
    WorkerGroup group(threads);
    const unsigned workers = group.size();
    s.occupied_cells = OccupiedCells(workers);
    s.occupied_cells.prepare_concurrent_inserts();

    const size_t record_len = s.header.point_format.len();
    const Bounds root_cube = s.root.bounds;
    const uint8_t deepest = static_cast<uint8_t>(std::min<uint64_t>(max_depth, kNoLevel - 1));
    const size_t capacity = std::min<size_t>(kPlacementBatch, static_cast<size_t>(std::max(num_points, 1)));
    std::atomic<bool> out_of_memory{false};
    unsigned next_worker = 0;
    // Per pair of threads (from * workers + to): cells to claim, and the
    // points whose claim won.
    std::vector<std::vector<std::pair<uint32_t, uint64_t>>> cells_to(size_t{workers} * workers);
    std::vector<std::vector<uint32_t>> claims_to(size_t{workers} * workers);

    // Runs one thread's part of a job; running out of memory there gives up
    // the batch (and the write) once every thread is done.
    auto guard = [&](auto&& step) {
        try {
            step();
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    };
    // Places the first n points of a batch; false when placement must stop.
    auto process = [&](PlacementBatch& b, size_t n) -> bool {
        // Checks, records and chains, on every thread.
        group.run([&](unsigned t) {
            const auto [begin, end] = share(n, t, workers);
            for (size_t i = begin; i < end; ++i) {
                const las::Point& p = b.points[i];
                b.level[i] = kNoLevel;
                b.next[i] = 0;
                if (!s.header.point_matches_format(p)) {
                    b.kind[i] = PlacementBatch::WrongAttributes;
                    continue;
                }
                if (!contains(root_cube, p.x, p.y, p.z)) {
                    b.kind[i] = PlacementBatch::OutsideRoot;
                    continue;
                }
                b.encoded[i] = s.header.encode_record(p, b.records.data() + i * record_len).has_value();
                b.deep_cell[i] = grid_cell_key(deepest, s.info, p.x, p.y, p.z);
                b.kind[i] =
                    chain_leaf(root_cube, p, max_depth, b.leaf[i]) ? PlacementBatch::OnChain : PlacementBatch::Searched;
                b.depth[i] = deepest;
            }
        });

        // Points on faces take the general search, which may add nodes: one
        // thread, before any cell is claimed, so that their depth is known.
        b.searched.clear();
        for (size_t i = 0; i < n; ++i) {
            if (b.kind[i] != PlacementBatch::Searched) continue;
            search_candidates(b.points[i], max_depth);
            uint8_t depth = 0;
            for (const OctreeNode* c : s.candidates)
                depth = std::max<uint8_t>(depth, static_cast<uint8_t>(c->entry.key.level));
            b.depth[i] = depth;
            b.searched_runs[i] = {b.searched.size(), s.candidates.size()};
            b.searched.insert(b.searched.end(), s.candidates.begin(), s.candidates.end());
        }

        // Cells, a level at a time. Each thread hands the cells of its share
        // of the points to the threads that own them, and those hand the
        // points that won back; every list runs in point order, and no two
        // threads write the same memory.
        std::barrier sync(static_cast<std::ptrdiff_t>(workers));
        // A point's cells on the way down follow from its deepest one.
        const bool derive_cells = deepest >= 1 && deepest <= 12;
        auto cell_at = [&](size_t i, uint8_t l) {
            if (l == deepest) return b.deep_cell[i];
            if (l == 0 || !derive_cells) {
                const las::Point& p = b.points[i];
                return grid_cell_key(l, s.info, p.x, p.y, p.z);
            }
            return coarser_cell_key(b.deep_cell[i], deepest, l);
        };
        // Per level: how many points asked for a cell there, and the first
        // deeper level that any of the others asks at.
        std::vector<std::atomic<uint32_t>> asking_at(size_t{deepest} + 1);
        std::vector<std::atomic<uint8_t>> later_at(size_t{deepest} + 1);
        for (auto& a : later_at) a.store(kNoLevel, std::memory_order_relaxed);
        group.run([&](unsigned t) {
            const auto [begin, end] = share(n, t, workers);
            auto take_claims = [&](uint8_t level) {
                for (unsigned from = 0; from < workers; ++from) {
                    std::vector<uint32_t>& won = claims_to[from * workers + t];
                    for (uint32_t i : won) b.level[i] = level;
                    won.clear();
                }
            };
            try {
                // A level at which no point asks for a cell (the top levels,
                // once full) needs no claiming round: all go on to the first
                // level at which some point asks.
                uint8_t level = 0;
                for (;;) {
                    uint32_t asking = 0;
                    uint8_t first_later = kNoLevel;
                    for (size_t i = begin; i < end; ++i) {
                        if (b.kind[i] < PlacementBatch::OnChain || b.level[i] != kNoLevel || b.depth[i] < level)
                            continue;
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
                        while (l < kCheckedLevels && l < b.depth[i] && s.occupied_cells.contains(cell))
                            cell = cell_at(i, ++l);
                        b.next[i] = l;
                        if (l == level) {
                            cells_to[t * workers + s.occupied_cells.shard_of(cell)].push_back(
                                {static_cast<uint32_t>(i), cell});
                            ++asking;
                        } else {
                            first_later = std::min(first_later, l);
                        }
                    }
                    if (asking) asking_at[level].fetch_add(asking, std::memory_order_relaxed);
                    if (first_later != kNoLevel) {
                        uint8_t seen = later_at[level].load(std::memory_order_relaxed);
                        while (first_later < seen &&
                               !later_at[level].compare_exchange_weak(seen, first_later, std::memory_order_relaxed)) {
                        }
                    }
                    sync.arrive_and_wait();
                    if (asking_at[level].load(std::memory_order_relaxed) == 0) {
                        const uint8_t later = later_at[level].load(std::memory_order_relaxed);
                        if (later == kNoLevel || later > deepest) break;
                        level = later;
                        continue;
                    }
                    for (unsigned from = 0; from < workers; ++from) {
                        std::vector<std::pair<uint32_t, uint64_t>>& asked = cells_to[from * workers + t];
                        constexpr size_t kAhead = 16;
                        for (size_t k = 0; k < std::min(kAhead, asked.size()); ++k)
                            s.occupied_cells.prefetch(t, asked[k].second);
                        for (size_t k = 0; k < asked.size(); ++k) {
                            if (k + kAhead < asked.size()) s.occupied_cells.prefetch(t, asked[k + kAhead].second);
                            if (s.occupied_cells.insert_in_shard(t, asked[k].second))
                                claims_to[t * workers + from].push_back(asked[k].first);
                        }
                        asked.clear();
                    }
                    sync.arrive_and_wait();
                    take_claims(level);
                    if (level == deepest) break;
                    ++level;
                }
            } catch (const std::bad_alloc&) {
                // The others must not wait for this thread at the next
                // barriers; the batch is given up.
                out_of_memory = true;
                sync.arrive_and_drop();
            }
        });
        if (out_of_memory) throw std::bad_alloc();

        // Points past the first whose record cannot be encoded are not
        // placed: one by one, the write would have ended there.
        size_t placed = n;
        for (size_t i = 0; i < n; ++i)
            if (b.kind[i] >= PlacementBatch::OnChain && !b.encoded[i]) {
                placed = i;
                break;
            }

        // Each point's node, and the counts and bounds, on every thread. The
        // tree is only read here; a point whose node or node buffer does not
        // exist yet is left to the calling thread, in point order.
        std::vector<PointTally> tallies(workers);
        std::vector<std::vector<uint32_t>> unresolved(workers);
        auto node_slot = [&](size_t i) -> NodeSlot* {
            if (b.kind[i] == PlacementBatch::OnChain) {
                const VoxelKey& leaf = b.leaf[i];
                auto it = s.node_index.find(leaf);
                if (it == s.node_index.end()) return nullptr;
                if (b.level[i] == kNoLevel || b.level[i] == leaf.level) return it->second.get();
                return s.node_index.find(ancestor(leaf, b.level[i]))->second.get();
            }
            const auto [offset, count] = b.searched_runs[i];
            OctreeNode* node = b.searched[offset + count - 1];
            for (size_t c = offset; c < offset + count; ++c)
                if (b.level[i] != kNoLevel && b.searched[c]->entry.key.level == b.level[i]) {
                    node = b.searched[c];
                    break;
                }
            return s.node_index.find(node->entry.key)->second.get();
        };
        group.run([&](unsigned t) {
            guard([&] {
                const auto [begin, end] = share(placed, t, workers);
                PointTally& tally = tallies[t];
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
                    NodeSlot* slot = node_slot(i);
                    if (slot == nullptr || slot->buffer == nullptr) {
                        unresolved[t].push_back(static_cast<uint32_t>(i));
                        continue;
                    }
                    b.slot[i] = slot;
                    b.shard[i] = slot->worker;
                }
            });
        });
        if (out_of_memory) throw std::bad_alloc();
        for (const std::vector<uint32_t>& list : unresolved)
            for (uint32_t i : list) {
                if (b.kind[i] == PlacementBatch::OnChain && s.node_index.find(b.leaf[i]) == s.node_index.end()) {
                    // The chain down to the point's deepest node, as one by one builds it.
                    const VoxelKey& leaf = b.leaf[i];
                    OctreeNode* node = &s.root;
                    for (int32_t l = 0; l < leaf.level; ++l) {
                        if (node->children.empty()) s.create_children(*node);
                        const VoxelKey child = ancestor(leaf, l + 1);
                        node = &node->children[size_t(child.x & 1) | (size_t(child.y & 1) << 1) |
                                               (size_t(child.z & 1) << 2)];
                    }
                    if (node->children.empty() && static_cast<uint64_t>(node->entry.key.level) < max_depth)
                        s.create_children(*node);
                }
                NodeSlot* slot = node_slot(i);
                if (slot->buffer == nullptr) {
                    slot->buffer = &s.buffer_of(slot->node->entry.key);
                    slot->worker = next_worker++ % workers;
                }
                b.slot[i] = slot;
                b.shard[i] = slot->worker;
            }
        for (const PointTally& tally : tallies) {
            if (tally.wrong_attributes) remembered = CopcError::point_attributes_do_not_match(s.header.point_format);
            if (tally.outside && !remembered) remembered = CopcError::point_not_in_bounds();
            if (tally.count == 0) continue;
            s.header.number_of_points += tally.count;
            for (size_t r = 0; r < tally.by_return.size(); ++r)
                s.header.number_of_points_by_return[r] += tally.by_return[r];
            s.header.bounds.grow(tally.box.min.x, tally.box.min.y, tally.box.min.z);
            s.header.bounds.grow(tally.box.max.x, tally.box.max.y, tally.box.max.z);
            if (tally.gps_min < s.info.gpstime_minimum) s.info.gpstime_minimum = tally.gps_min;
            if (tally.gps_max > s.info.gpstime_maximum) s.info.gpstime_maximum = tally.gps_max;
        }
        if (placed < n) {
            std::vector<uint8_t> scratch;
            auto r = s.header.append_record(b.points[placed], scratch);
            placement_error =
                CopcError::las(r ? std::string("point record could not be encoded") : std::move(r).error());
        }

        // Records to their nodes, each node's on one thread in point order.
        std::vector<size_t> grown(workers, 0);
        group.run([&](unsigned t) {
            guard([&] {
                for (size_t i = 0; i < placed; ++i) {
                    if (b.slot[i] == nullptr || b.shard[i] != t) continue;
                    NodeSlot& slot = *b.slot[i];
                    RecordPages& records = slot.buffer->records;
                    const size_t before = records.capacity();
                    records.append_encoded(s.record_pool, b.records.data() + i * record_len, record_len);
                    grown[t] += records.capacity() - before;
                    slot.node->entry.point_count += 1;
                }
            });
        });
        if (out_of_memory) throw std::bad_alloc();
        for (size_t g : grown) s.buffered_bytes += g;
        if (placement_error) return false;
        if (auto r = s.spill_if_over_budget(); !r) {
            placement_error = std::move(r).error();
            return false;
        }
        return true;
    };

    // This thread pulls the points of one batch while another places the
    // batch before: the source is only ever pulled from here.
    PlacementBatch batches[2];
    std::mutex m;
    std::condition_variable cv;
    PlacementBatch* handed = nullptr;  // waiting for the placer
    size_t handed_points = 0;
    bool busy = false;      // the placer is at a batch
    bool finished = false;  // no more batches come
    bool stopped = false;   // placement ended early
    std::atomic<bool> stop_pulling{false};
    std::exception_ptr placer_failure;
    auto place = [&] {
        for (;;) {
            PlacementBatch* b = nullptr;
            size_t n = 0;
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return handed != nullptr || finished; });
                if (handed == nullptr) return;
                b = std::exchange(handed, nullptr);
                n = handed_points;
                busy = true;
            }
            bool go_on = false;
            try {
                go_on = process(*b, n);
            } catch (...) {
                placer_failure = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(m);
            busy = false;
            if (!go_on || placer_failure) {
                stopped = true;
                stop_pulling = true;
            }
            cv.notify_all();
        }
    };
    // Without a second thread the batches are placed here, one after another.
    std::thread placer;
    try {
        placer = std::thread(place);
    } catch (const std::system_error&) {
    }
    auto wait_for_placer = [&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return handed == nullptr && !busy; });
        return !stopped;
    };

    size_t batch = kFirstPlacementBatch;
    unsigned current = 0;
    bool dry = false;
    std::exception_ptr failure;
    try {
        while (index < int64_t{num_points} && !dry && !failure) {
            PlacementBatch& b = batches[current];
            const size_t want = std::min<size_t>({batch, capacity, static_cast<size_t>(int64_t{num_points} - index)});
            batch = std::min(batch * 2, kPlacementBatch);
            b.make_room(want, record_len);
            size_t n = 0;
            // A source that fails still has its points so far placed, as one
            // by one would have; the failure is passed on after them.
            try {
                // Once placement has stopped, the points are not wanted.
                while (n < want && (n % 1024 != 0 || !stop_pulling) && source.next(b.points[n])) ++n;
                dry = n < want && !stop_pulling;
            } catch (...) {
                failure = std::current_exception();
            }
            index += static_cast<int64_t>(n);
            if (!placer.joinable()) {
                if (!process(b, n)) break;
                continue;
            }
            if (!wait_for_placer()) break;
            {
                std::lock_guard<std::mutex> lock(m);
                handed = &b;
                handed_points = n;
            }
            cv.notify_all();
            current ^= 1;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (placer.joinable()) {
        wait_for_placer();
        {
            std::lock_guard<std::mutex> lock(m);
            finished = true;
        }
        cv.notify_all();
        placer.join();
    }
    if (placer_failure) std::rethrow_exception(placer_failure);
    if (failure) std::rethrow_exception(failure);
    return dry;
}

// ---------------------------------------------------------------------------
// Close and release

CopcStatus CopcWriter::close() {
    if (s_ && s_->failure) return unexpected(*s_->failure);
    CopcStatus closed;
    try {
        closed = close_file();
    } catch (const std::bad_alloc&) {
        closed = unexpected(CopcError::io(kOutOfMemory));
    }
    // Only these two fail before anything is written.
    if (!closed && s_ && closed.error().kind != CopcErrorKind::ClosedWriter &&
        closed.error().kind != CopcErrorKind::EmptyCopcFile)
        s_->failure = closed.error();
    return closed;
}

CopcStatus CopcWriter::commit() {
    if (!s_ || !s_->closed) return unexpected(s_ && s_->failure ? *s_->failure : CopcError::io(kNotComplete));
    if (!s_->staged) return {};
    if (auto r = s_->staged->commit(s_->compressor->stream()); !r)
        return unexpected(CopcError::io(std::move(r).error()));
    return {};
}

CopcStatus CopcWriter::close_file() {
    if (!s_ || s_->closed) return unexpected(CopcError::of(CopcErrorKind::ClosedWriter));
    State& s = *s_;
    if (s.header.number_of_points == 0) return unexpected(CopcError::of(CopcErrorKind::EmptyCopcFile));
    CopcCompressor& comp = *s.compressor;

    // Every spilled record is either in a chunk now or discarded with its node.
    CopcStatus compressed = compress_buffered_nodes();
    s.spill.reset();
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

namespace {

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

}  // namespace

// The nodes still buffered are compressed on several threads, each with a
// record compressor of its own, and written in key order (level, x, y, z), so
// that the file does not depend on the thread count or the hash map's order.
// Workers take the nodes in that order; whichever thread completes the first
// node not yet written writes it and every completed node behind it, so the
// stream never waits for a batch and a large node does not idle the others.
// A node is started only while the record bytes from the first unwritten node
// to it stay within the window (the first unwritten node always may start),
// which bounds the finished chunks held for the stream.
CopcStatus CopcWriter::compress_buffered_nodes() {
    State& s = *s_;
    CopcCompressor& comp = *s.compressor;

    std::vector<PendingNode> nodes;
    nodes.reserve(s.node_buffers.size());
    {
        auto buffers = std::exchange(s.node_buffers, {});
        s.buffered_bytes = 0;
        for (const auto& [key, slot] : s.node_index) slot->buffer = nullptr;
        for (const auto& [key, buffer] : buffers)
            if (!buffer->records.empty() || buffer->spilled_bytes > 0)
                nodes.push_back(PendingNode{key, std::move(*buffer), {}, 0, {}});
    }
    std::sort(nodes.begin(), nodes.end(), key_order);
    const size_t count = nodes.size();
    if (count == 0) return {};

    unsigned threads = s.compression_threads;
    if (threads == 0) threads = laz::usable_cpu_count();
    threads = static_cast<unsigned>(std::min<size_t>(std::max(1u, threads), count));
    const size_t record_size = comp.laz_vlr().record_size();
    const uint64_t window = s.close_window_bytes;
    // Whole records per read from the spill file (each spilled stretch holds
    // whole records), no more than the window.
    const uint64_t piece_bytes = std::min<uint64_t>(kSpillReadBytes, std::max<uint64_t>(window, 1));
    const uint64_t spill_piece =
        record_size == 0 ? kSpillReadBytes : std::max<uint64_t>(1, piece_bytes / record_size) * record_size;
    // ends[i]: record bytes of the nodes before i.
    std::vector<uint64_t> ends(count + 1, 0);
    for (size_t i = 0; i < count; ++i) ends[i + 1] = ends[i] + nodes[i].record_bytes();

    // One record compressor per worker, made before any thread starts.
    std::vector<std::unique_ptr<laz::ChunkCompressor>> coders;
    for (unsigned t = 0; t < threads; ++t) {
        auto c = laz::ChunkCompressor::create(comp.laz_vlr());
        if (!c) return unexpected(CopcError::laszip(std::move(c).error()));
        coders.push_back(std::move(*c));
    }

    std::mutex m;
    std::condition_variable cv;
    size_t next = 0;     // the next node to start
    size_t written = 0;  // the first node not yet on the stream
    bool writing = false;
    std::vector<char> done(count, 0);
    std::optional<CopcError> error;
    // Set once the cancel check has answered true, so that every thread stops.
    std::atomic<bool> cancelled{false};
    auto cancel_seen = [&] {
        if (!cancelled.load(std::memory_order_relaxed) && s.cancel_check && s.cancel_check())
            cancelled.store(true, std::memory_order_relaxed);
        return cancelled.load(std::memory_order_relaxed);
    };

    auto compress_node = [&](laz::ChunkCompressor& coder, PendingNode& node) {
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
        // Spilled records are read back a piece at a time, so a node far
        // larger than memory still goes through.
        std::vector<uint8_t> piece;
        for (const SpillExtent& e : node.buffer.spilled) {
            for (uint64_t at = 0; at < e.length;) {
                const uint64_t n = std::min<uint64_t>(e.length - at, spill_piece);
                piece.resize(static_cast<size_t>(n));
                if (auto r = s.spill.read(SpillExtent{e.offset + at, n}, piece.data()); !r) {
                    node.error = std::move(r).error();
                    return;
                }
                if (!compress(piece.data(), piece.size())) return;
                at += n;
            }
        }
        for (const RecordPage& page : node.buffer.records.pages())
            if (!compress(page.data, page.size)) return;
        node.buffer.records.release();
        node.point_count = points;
        coder.finish_chunk(node.chunk);
    };

    // Writes the completed nodes at the front; called with the lock held and
    // by one thread at a time (`writing`).
    auto write_ready = [&](std::unique_lock<std::mutex>& lock) {
        while (!error && written < count && done[written]) {
            PendingNode& node = nodes[written];
            lock.unlock();
            auto chunk = comp.append_chunk(node.chunk, node.point_count);
            std::vector<uint8_t>().swap(node.chunk);
            lock.lock();
            if (!chunk) {
                error = CopcError::io(std::move(chunk).error());
                break;
            }
            s.entries.push_back(Entry{node.key, chunk->chunk_start, static_cast<int32_t>(chunk->byte_count),
                                      static_cast<int32_t>(chunk->point_count)});
            ++written;
        }
    };

    auto work = [&](laz::ChunkCompressor& coder) {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] {
                return error || next >= count || next == written || ends[next + 1] - ends[written] <= window;
            });
            if (error || next >= count) break;
            if (cancel_seen()) {
                error = CopcError::io(kWriteCancelled);
                break;
            }
            const size_t i = next++;
            lock.unlock();
            try {
                compress_node(coder, nodes[i]);
            } catch (const std::bad_alloc&) {
                nodes[i].error = kOutOfMemory;
            }
            lock.lock();
            if (!nodes[i].error.empty()) {
                if (!error) error = CopcError::io(std::move(nodes[i].error));
                break;
            }
            done[i] = 1;
            if (!writing) {
                writing = true;
                try {
                    write_ready(lock);
                } catch (const std::bad_alloc&) {
                    if (!lock.owns_lock()) lock.lock();
                    if (!error) error = CopcError::io(kOutOfMemory);
                }
                writing = false;
            }
            cv.notify_all();
        }
        cv.notify_all();
    };

    std::vector<std::thread> pool;
    pool.reserve(threads - 1);  // no reallocation once threads run
    for (unsigned t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work, std::ref(*coders[t]));
        } catch (...) {
            break;  // fewer helpers; the calling thread still does all that is left
        }
    }
    work(*coders[0]);
    for (std::thread& t : pool) t.join();
    if (error) return unexpected(std::move(*error));
    return {};
}

void CopcWriter::release() {
    if (!s_) return;
    // A staged file that was not committed is removed, so closing it would
    // be wasted work.
    if (!s_->closed && !s_->failure && !s_->staged) (void)close();
    s_.reset();
}

}  // namespace tevo::copc
