#include "tevo/copc/writer.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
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
// The cell set is reserved up front for at most this many cells; beyond it, it grows.
constexpr size_t kMaxCellReserve = size_t{1} << 25;
constexpr const char* kProjectionUserId = "LASF_Projection";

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
    if (!utf8::is_valid(outer.stem) || !utf8::is_valid(*outer.ext) || !utf8::is_valid(*inner.ext))
        return false;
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
bool valid_day_of_year(uint16_t day, uint16_t year) {
    return day >= 1 && day <= (is_leap(year) ? 366 : 365);
}

bool is_normal(double v) { return std::fpclassify(v) == FP_NORMAL; }


}  // namespace

// ---------------------------------------------------------------------------
// Writer state

struct CopcWriter::State {
    las::Header header;
    std::optional<CopcCompressor> compressor;
    std::vector<Entry> entries;
    OctreeNode root;
    absl::flat_hash_map<VoxelKey, std::vector<uint8_t>> node_buffers;
    absl::flat_hash_set<uint64_t> occupied_cells;
    uint64_t start_offset = 0;
    CopcInfo info;
    int32_t min_node_size = kDefaultMinNodeSize;
    int32_t max_node_size = kDefaultMaxNodeSize;
    unsigned compression_threads = 0;
    // Close compresses the buffered nodes in batches of about this many record
    // bytes, so that no more than one batch of finished chunks waits for the stream.
    size_t close_batch_bytes = kCloseBatchBytes;
    bool closed = false;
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

    void create_children(OctreeNode& node) const {
        for (const VoxelKey& k : node.entry.key.children()) node.children.push_back(make_child(k));
    }

    CopcStatus append_record(const VoxelKey& key, const las::Point& p) {
        auto& buf = node_buffers[key];
        if (auto r = header.append_record(p, buf); !r) return unexpected(CopcError::las(std::move(r).error()));
        return {};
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
    return it == s_->node_buffers.end() ? 0 : it->second.size();
}
size_t CopcWriter::occupied_cell_count() const { return s_->occupied_cells.size(); }
void CopcWriter::set_compression_threads(unsigned threads, size_t batch_bytes) {
    if (!s_) return;
    s_->compression_threads = threads;
    s_->close_batch_bytes = batch_bytes;
}

// ---------------------------------------------------------------------------
// Creation

Expected<CopcWriter, CopcError> CopcWriter::create(const std::string& path, las::Header header) {
    if (!is_copc_laz_name(path)) return unexpected(CopcError::of(CopcErrorKind::WrongCopcExtension));
    auto file = io::FileWriter::create(path);
    if (!file) return unexpected(CopcError::io(std::move(file).error()));
    return begin(std::move(*file), std::move(header), 0, 0);
}

Expected<CopcWriter, CopcError> CopcWriter::begin(io::FileWriter stream, las::Header input,
                                                  int32_t min_node_size, int32_t max_node_size) {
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
    if (!is_normal(box.max.x - box.min.x) || !is_normal(box.max.y - box.min.y) ||
        !is_normal(box.max.z - box.min.z))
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
        default:
            return unexpected(CopcError::las("invalid point format: point format " + std::to_string(number)));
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
    return CopcWriter(std::move(s));
}

// ---------------------------------------------------------------------------
// Placement

CopcStatus CopcWriter::write(PointSource& source, int32_t num_points) {
    // A released writer has nothing left to write to: it counts as closed.
    if (!s_ || s_->closed) return unexpected(CopcError::of(CopcErrorKind::ClosedWriter));
    State& s = *s_;

    const int32_t n = num_points;
    const bool grid = int64_t{n} >= int64_t{s.min_node_size} + int64_t{s.max_node_size};
    const uint64_t max_depth = grid ? grid_max_depth(n, s.max_node_size) : 0;
    int64_t index = 0;
    std::optional<CopcError> remembered;
    std::optional<CopcError> placement_error;
    las::Point p;
    // Grid placement holds every record until close; running out of memory is
    // reported as an error of this write, never as an abort of the process.
    try {
        // Nearly every point of a shuffled cloud takes a cell of its own;
        // growing the set step by step would copy it over and over.
        if (grid) s.occupied_cells.reserve(std::min<size_t>(static_cast<size_t>(n), kMaxCellReserve));
        while (source.next(p)) {
            const int64_t i = index++;
            if (!s.header.point_matches_format(p)) {
                remembered = CopcError::point_attributes_do_not_match(s.header.point_format);
                continue;
            }
            if (!contains(s.root.bounds, p.x, p.y, p.z)) {
                if (!remembered) remembered = CopcError::point_not_in_bounds();
                continue;
            }
            CopcStatus placed = grid && i < int64_t{n} ? place_point_by_grid(p, max_depth)
                                                       : place_point_by_capacity(p);
            if (!placed) {
                placement_error = std::move(placed).error();
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        placement_error = CopcError::io(kOutOfMemory);
    }

    CopcStatus closed = close();
    if (!closed) return closed;
    if (placement_error) return unexpected(std::move(*placement_error));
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
        auto it = s.node_buffers.find(target->entry.key);
        std::vector<uint8_t> buffer = std::move(it->second);
        s.node_buffers.erase(it);
        auto chunk = s.compressor->compress_chunk(std::move(buffer));
        if (!chunk) return unexpected(CopcError::io(std::move(chunk).error()));
        s.entries.push_back(Entry{target->entry.key, chunk->chunk_start,
                                  static_cast<int32_t>(chunk->byte_count),
                                  static_cast<int32_t>(chunk->point_count)});
    }
    return {};
}

CopcStatus CopcWriter::place_point_by_grid(const las::Point& p, uint64_t max_depth) {
    State& s = *s_;
    std::vector<OctreeNode*>& candidates = s.candidates;
    std::vector<OctreeNode*>& stack = s.stack;
    candidates.clear();
    stack.assign(1, &s.root);
    while (!stack.empty()) {
        OctreeNode* node = stack.back();
        stack.pop_back();
        if (!contains(node->bounds, p.x, p.y, p.z)) continue;
        if (node->children.empty() && static_cast<uint64_t>(node->entry.key.level) < max_depth)
            s.create_children(*node);
        candidates.push_back(node);
        for (OctreeNode& child : node->children) stack.push_back(&child);
    }
    if (candidates.empty()) return place_point_by_capacity(p);

    OctreeNode* chosen = candidates.back();
    for (OctreeNode* c : candidates) {
        const uint64_t key =
            grid_cell_key(static_cast<uint32_t>(c->entry.key.level), s.info, p.x, p.y, p.z);
        if (s.occupied_cells.insert(key).second) {
            chosen = c;
            break;
        }
    }

    if (auto r = s.append_record(chosen->entry.key, p); !r) return r;
    chosen->entry.point_count += 1;
    s.header.add_point(p);
    s.update_gps(p);
    return {};
}

// ---------------------------------------------------------------------------
// Close and release

CopcStatus CopcWriter::close() {
    try {
        return close_file();
    } catch (const std::bad_alloc&) {
        return unexpected(CopcError::io(kOutOfMemory));
    }
}

CopcStatus CopcWriter::close_file() {
    if (!s_ || s_->closed) return unexpected(CopcError::of(CopcErrorKind::ClosedWriter));
    State& s = *s_;
    if (s.header.number_of_points == 0) return unexpected(CopcError::of(CopcErrorKind::EmptyCopcFile));
    CopcCompressor& comp = *s.compressor;

    if (auto r = compress_buffered_nodes(); !r) return r;

    io::FileWriter& out = comp.stream();
    if (auto f = comp.finish_chunk(); !f) return unexpected(CopcError::io(std::move(f).error()));
    const uint64_t table_pos = out.tell();
    {
        std::vector<uint8_t> offset;
        bytes::append<int64_t>(offset, static_cast<int64_t>(table_pos));
        if (auto r = out.seek(comp.chunk_table_offset_position()); !r) return unexpected(CopcError::io(std::move(r).error()));
        if (auto r = out.write(offset.data(), offset.size()); !r) return unexpected(CopcError::io(std::move(r).error()));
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
        if (auto r = out.write(stored->data(), stored->size()); !r) return unexpected(CopcError::las(std::move(r).error()));
    }
    for (const las::Vlr& e : s.header.evlrs) {
        auto stored = e.to_bytes(true);
        if (!stored) return unexpected(CopcError::las(std::move(stored).error()));
        if (auto r = out.write(stored->data(), stored->size()); !r) return unexpected(CopcError::las(std::move(r).error()));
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
        if (auto r = out.write(stored->data(), stored->size()); !r) return unexpected(CopcError::las(std::move(r).error()));
    }
    if (auto r = out.seek(s.start_offset); !r) return unexpected(CopcError::io(std::move(r).error()));
    s.closed = true;
    return {};
}

namespace {

// One buffered node on its way to the stream.
struct PendingNode {
    VoxelKey key;
    std::vector<uint8_t> records;
    std::vector<uint8_t> chunk;
    uint64_t point_count = 0;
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
CopcStatus CopcWriter::compress_buffered_nodes() {
    State& s = *s_;
    CopcCompressor& comp = *s.compressor;

    std::vector<PendingNode> nodes;
    nodes.reserve(s.node_buffers.size());
    {
        auto buffers = std::exchange(s.node_buffers, {});
        for (auto& [key, buffer] : buffers)
            if (!buffer.empty()) nodes.push_back(PendingNode{key, std::move(buffer), {}, 0});
    }
    std::sort(nodes.begin(), nodes.end(), key_order);

    unsigned threads = s.compression_threads;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    const size_t record_size = comp.laz_vlr().record_size();

    // One record compressor per worker, made before any thread starts.
    std::vector<std::unique_ptr<laz::ChunkCompressor>> coders;
    for (unsigned t = 0; t < threads; ++t) {
        auto c = laz::ChunkCompressor::create(comp.laz_vlr());
        if (!c) return unexpected(CopcError::laszip(std::move(c).error()));
        coders.push_back(std::move(*c));
    }

    size_t begin = 0;
    while (begin < nodes.size()) {
        size_t end = begin;
        size_t batch_bytes = 0;
        while (end < nodes.size() && (end == begin || batch_bytes + nodes[end].records.size() <= s.close_batch_bytes))
            batch_bytes += nodes[end++].records.size();

        std::atomic<size_t> next{begin};
        std::atomic<bool> failed{false};
        auto work = [&](laz::ChunkCompressor& coder) {
            try {
                for (size_t i = next.fetch_add(1); i < end && !failed.load(); i = next.fetch_add(1)) {
                    PendingNode& node = nodes[i];
                    const size_t whole = record_size == 0 ? 0 : node.records.size() / record_size;
                    for (size_t k = 0; k < whole; ++k) coder.compress(node.records.data() + k * record_size);
                    node.point_count = whole;
                    std::vector<uint8_t>().swap(node.records);
                    coder.finish_chunk(node.chunk);
                }
            } catch (...) {
                failed.store(true);
            }
        };
        const size_t helpers = std::min<size_t>(threads, end - begin) - 1;
        std::vector<std::thread> pool;
        pool.reserve(helpers);  // no reallocation once threads run
        for (size_t t = 0; t < helpers; ++t) {
            try {
                pool.emplace_back(work, std::ref(*coders[t + 1]));
            } catch (...) {
                break;  // fewer helpers; the calling thread still does all that is left
            }
        }
        work(*coders[0]);
        for (std::thread& t : pool) t.join();
        if (failed.load()) return unexpected(CopcError::io(kOutOfMemory));

        for (size_t i = begin; i < end; ++i) {
            PendingNode& node = nodes[i];
            auto chunk = comp.append_chunk(node.chunk, node.point_count);
            if (!chunk) return unexpected(CopcError::io(std::move(chunk).error()));
            std::vector<uint8_t>().swap(node.chunk);
            s.entries.push_back(Entry{node.key, chunk->chunk_start, static_cast<int32_t>(chunk->byte_count),
                                      static_cast<int32_t>(chunk->point_count)});
        }
        begin = end;
    }
    return {};
}

void CopcWriter::release() {
    if (!s_) return;
    if (!s_->closed) (void)close();
    s_.reset();
}

}  // namespace tevo::copc
