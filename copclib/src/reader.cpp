#include "tevo/copc/reader.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "tevo/common/bytes.hpp"

namespace tevo::copc {

namespace {

constexpr size_t kVlrHeaderSize = 54;
constexpr size_t kEvlrHeaderSize = 60;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A record as read, with where its data starts in the file.
struct ReadRecord {
    las::Vlr vlr;
    uint64_t data_position = 0;
};

// One VLR (16-bit length) or EVLR (64-bit length). A length the rest of the
// file cannot hold fails as a short read before any memory is reserved for it.
Expected<ReadRecord, std::string> read_record(io::FileReader& in, bool extended, uint64_t file_size) {
    uint8_t head[kEvlrHeaderSize];
    const size_t head_size = extended ? kEvlrHeaderSize : kVlrHeaderSize;
    if (auto r = in.read_exact(head, head_size); !r) return unexpected(std::move(r).error());
    las::RawVlr raw;
    raw.reserved = bytes::load<uint16_t>(head);
    std::copy(head + 2, head + 18, raw.user_id);
    raw.record_id = bytes::load<uint16_t>(head + 18);
    raw.record_length_after_header = extended ? bytes::load<uint64_t>(head + 20) : bytes::load<uint16_t>(head + 20);
    std::copy(head + (extended ? 28 : 22), head + head_size, raw.description);
    const uint64_t pos = in.tell();
    const uint64_t left = file_size > pos ? file_size - pos : 0;
    if (raw.record_length_after_header > left) return unexpected(std::string(io::kUnexpectedEof));
    raw.data.resize(static_cast<size_t>(raw.record_length_after_header));
    if (auto r = in.read_exact(raw.data.data(), raw.data.size()); !r) return unexpected(std::move(r).error());
    return ReadRecord{raw.to_vlr(), pos};
}

// A double to int32 the saturating way (NaN gives 0).
int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

bool is_positive_normal(double v) { return v > 0 && std::fpclassify(v) == FP_NORMAL; }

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

Expected<CopcReader, CopcError> CopcReader::open(const std::string& path) {
    auto opened = io::FileReader::open(path);
    if (!opened) return unexpected(CopcError::io(std::move(opened).error()));
    auto s = std::make_unique<State>();
    s->source.emplace(std::move(*opened));
    io::FileReader& in = *s->source;
    s->base_offset = in.tell();
    {
        auto size = in.size();
        if (!size) return unexpected(CopcError::io(std::move(size).error()));
        s->file_size = *size;
    }

    auto raw = las::RawHeader::read_from(in);
    if (!raw) return unexpected(CopcError::las(std::move(raw).error()));
    const uint16_t header_size = raw->header_size;
    const uint32_t vlr_count = raw->number_of_variable_length_records;
    const uint32_t offset_to_points = raw->offset_to_point_data;
    const bool has_evlrs = raw->has_evlr && raw->start_of_first_evlr != 0 && raw->number_of_evlrs != 0;
    const uint64_t evlr_start = raw->start_of_first_evlr;
    const uint32_t evlr_count = raw->number_of_evlrs;

    auto builder = las::Builder::from_raw(*raw);
    if (!builder) return unexpected(CopcError::las(std::move(builder).error()));

    std::vector<uint64_t> vlr_positions;
    uint64_t counter = header_size;
    for (uint32_t i = 0; i < vlr_count; ++i) {
        auto rec = read_record(in, false, s->file_size);
        if (!rec) return unexpected(CopcError::las(std::move(rec).error()));
        counter += kVlrHeaderSize + rec->vlr.data.size();
        vlr_positions.push_back(rec->data_position);
        builder->vlrs.push_back(std::move(rec->vlr));
    }
    if (counter > offset_to_points)
        return unexpected(CopcError::las(fmt::format("offset to the point data is too small: {}", offset_to_points)));
    if (counter < offset_to_points) {
        std::vector<uint8_t> padding(static_cast<size_t>(
            std::min<uint64_t>(offset_to_points - counter, s->file_size > in.tell() ? s->file_size - in.tell() : 0)));
        size_t got = 0;
        while (got < padding.size()) {
            auto n = in.read_some(padding.data() + got, padding.size() - got);
            if (!n) return unexpected(CopcError::io(std::move(n).error()));
            if (*n == 0) break;
            got += *n;
        }
        padding.resize(got);
        builder->vlr_padding = std::move(padding);
    }

    std::vector<uint64_t> evlr_positions;
    if (has_evlrs) {
        if (auto r = in.seek(s->base_offset + evlr_start); !r) return unexpected(CopcError::io(std::move(r).error()));
        for (uint32_t i = 0; i < evlr_count; ++i) {
            auto rec = read_record(in, true, s->file_size);
            if (!rec) return unexpected(CopcError::las(std::move(rec).error()));
            evlr_positions.push_back(rec->data_position);
            builder->evlrs.push_back(std::move(rec->vlr));
        }
    }

    auto header = std::move(*builder).into_header();
    if (!header) return unexpected(CopcError::las(std::move(header).error()));
    s->header = std::move(*header);

    // The last matching record wins, an EVLR over a VLR; a malformed matching
    // record fails at once.
    const las::Vlr* hierarchy_record = nullptr;
    uint64_t hierarchy_position = 0;
    bool have_info = false;
    bool have_laz = false;
    auto scan = [&](const las::Vlr& v, uint64_t data_position) -> Expected<void, CopcError> {
        const std::string user = ascii_lower(v.user_id);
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
        auto root_page = HierarchyPage::parse(hierarchy_record->data, 0, s->info.root_hier_size);
        if (!root_page) return unexpected(std::move(root_page).error());
        absl::flat_hash_set<uint64_t> visited{hierarchy_position, s->info.root_hier_offset};
        uint64_t page_bytes = s->info.root_hier_size;
        std::vector<Entry> work = std::move(*root_page);
        while (!work.empty()) {
            const Entry e = work.back();
            work.pop_back();
            if (e.point_count != -1) {
                hierarchy_map_insert(s->hierarchy, e.key, e);
                continue;
            }
            if (e.byte_size < 0 || e.offset > s->file_size ||
                static_cast<uint64_t>(e.byte_size) > s->file_size - e.offset)
                return unexpected(CopcError::io(io::kUnexpectedEof));
            if (!visited.insert(e.offset).second)
                return unexpected(CopcError::io(fmt::format(
                    "the hierarchy page at offset {} is referenced more than once", e.offset)));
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
    bool layered = false;
    uint32_t laz_record_size = 0;
    std::optional<CopcError> failure;

    Expected<void, CopcError> open_node(const OctreeNode& node);
};

CopcPointIterator::CopcPointIterator(std::unique_ptr<State> s) : s_(std::move(s)) {}
CopcPointIterator::CopcPointIterator(CopcPointIterator&&) noexcept = default;
CopcPointIterator& CopcPointIterator::operator=(CopcPointIterator&&) noexcept = default;
CopcPointIterator::~CopcPointIterator() = default;

uint64_t CopcPointIterator::points_left() const { return s_->points_left; }
const std::vector<OctreeNode>& CopcPointIterator::nodes() const { return s_->nodes; }

Expected<void, CopcError> CopcPointIterator::State::open_node(const OctreeNode& node) {
    const Entry& e = node.entry;
    const std::string where = fmt::format("the chunk of node {}-{}-{}-{} at offset {}", e.key.level, e.key.x,
                                          e.key.y, e.key.z, e.offset);
    if (e.byte_size < 0 || base_offset + e.offset > file_size ||
        static_cast<uint64_t>(e.byte_size) > file_size - (base_offset + e.offset))
        return unexpected(CopcError::io(fmt::format("{} runs past the end of the file: {}", where, io::kUnexpectedEof)));
    if (auto r = file->seek(base_offset + e.offset); !r) return unexpected(CopcError::io(std::move(r).error()));
    chunk.resize(static_cast<size_t>(e.byte_size));
    if (auto r = file->read_exact(chunk.data(), chunk.size()); !r) return unexpected(CopcError::io(std::move(r).error()));
    if (layered) {
        // A layered chunk stores its first record raw and then its own point
        // count; a chunk that holds fewer points than its entry claims would
        // otherwise be read on into whatever follows it.
        if (chunk.size() < size_t{laz_record_size} + 4)
            return unexpected(CopcError::laszip(fmt::format("{} is too short: {} bytes", where, chunk.size())));
        const uint32_t stored = bytes::load<uint32_t>(chunk.data() + laz_record_size);
        if (stored < static_cast<uint64_t>(e.point_count))
            return unexpected(CopcError::laszip(fmt::format("{} holds {} points, its hierarchy entry says {}", where,
                                                            stored, e.point_count)));
    }
    decompressor->reset(chunk);
    points_left_in_node = static_cast<uint64_t>(e.point_count);
    return {};
}

Expected<bool, CopcError> CopcPointIterator::next(las::Point& out) {
    State& s = *s_;
    if (s.failure) return unexpected(*s.failure);
    if (s.points_left == 0) return false;
    for (;;) {
        while (s.points_left_in_node == 0) {
            if (s.nodes.empty()) return false;
            OctreeNode node = std::move(s.nodes.back());
            s.nodes.pop_back();
            if (auto r = s.open_node(node); !r) {
                s.failure = std::move(r).error();
                return unexpected(*s.failure);
            }
        }
        if (auto r = s.decompressor->decompress(s.record.data()); !r) {
            s.failure = CopcError::laszip(std::move(r).error());
            return unexpected(*s.failure);
        }
        --s.points_left_in_node;
        --s.points_left;
        if (s.within) {
            const int32_t x = bytes::load<int32_t>(s.record.data());
            const int32_t y = bytes::load<int32_t>(s.record.data() + 4);
            const int32_t z = bytes::load<int32_t>(s.record.data() + 8);
            if (!(s.bmin[0] <= x && x <= s.bmax[0] && s.bmin[1] <= y && y <= s.bmax[1] && s.bmin[2] <= z &&
                  z <= s.bmax[2]))
                continue;
        }
        las::decode_point(s.record.data(), s.point_format, s.transforms, out);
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
        if (within && (box.min.x > nb.max.x || nb.min.x > box.max.x || box.min.y > nb.max.y ||
                       nb.min.y > box.max.y || box.min.z > nb.max.z || nb.min.z > box.max.z))
            continue;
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
    if (within) {
        const las::Transforms& t = s.header.transforms;
        const std::pair<const las::Transform*, double> coords[6] = {
            {&t.x, box.min.x}, {&t.y, box.min.y}, {&t.z, box.min.z},
            {&t.x, box.max.x}, {&t.y, box.max.y}, {&t.z, box.max.z}};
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
        return unexpected(CopcError::laszip(fmt::format(
            "the LASzip items describe {} bytes per point, the point format {}", s.laz_vlr.record_size(),
            record_length)));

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
    it->layered = s.laz_vlr.compressor == laz::kCompressorLayeredChunked;
    it->laz_record_size = s.laz_vlr.record_size();
    return CopcPointIterator(std::move(it));
}

}  // namespace tevo::copc
