// The COPC writer's surface: creation, write, close, commit and release. The
// work is done by header building, placement, the node store and close.
#include "tevo/copc/writer.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "close_pipeline.hpp"
#include "placement.hpp"
#include "writer_header.hpp"
#include "writer_state.hpp"

namespace tevo::copc {

namespace {

// Returned by commit when the writer never closed and no close failure was stored.
constexpr const char* kNotComplete = "the COPC file is not complete: it was never closed";

}  // namespace

using detail::WriterState;

// Takes sole ownership of the state; begin is the only place that builds one.
CopcWriter::CopcWriter(std::unique_ptr<WriterState> s) : s_(std::move(s)) {}
CopcWriter::CopcWriter(CopcWriter&&) noexcept = default;
// The self check keeps release from dropping the state about to be kept. The old state is released
// before taking the other's, so a begin-made writer that was never closed is closed here first.
CopcWriter& CopcWriter::operator=(CopcWriter&& o) noexcept {
    if (this != &o) {
        release();
        s_ = std::move(o.s_);
    }
    return *this;
}
// Closes a begin-made writer that was never closed; any error of that close is dropped.
CopcWriter::~CopcWriter() { release(); }

// The accessors through memory_buffered_bytes read the state without checking s_, so they need a
// writer that was neither released nor moved from.
const las::Header& CopcWriter::header() const { return s_->header; }
const OctreeNode& CopcWriter::root() const { return s_->root; }
const std::vector<Entry>& CopcWriter::entries() const { return s_->entries; }
const CopcInfo& CopcWriter::info() const { return s_->info; }
bool CopcWriter::closed() const { return s_->closed; }
int32_t CopcWriter::min_node_size() const { return s_->min_node_size; }
int32_t CopcWriter::max_node_size() const { return s_->max_node_size; }
uint64_t CopcWriter::start_offset() const { return s_->start_offset; }
// The size of the key's in-memory record buffer, or 0 when the store holds no buffer for that key.
size_t CopcWriter::buffered_bytes(const VoxelKey& key) const {
    const auto& buffers = s_->store.buffers();
    auto it = buffers.find(key);
    return it == buffers.end() ? 0 : it->second->records.size();
}
size_t CopcWriter::occupied_cell_count() const { return s_->occupied_cells.size(); }
uint64_t CopcWriter::spilled_bytes() const { return s_->store.spilled_bytes; }
size_t CopcWriter::memory_buffered_bytes() const { return s_->store.memory_bytes; }
// The setters check s_ first, so on a released writer they do nothing.
void CopcWriter::set_spill_budget(size_t bytes) {
    if (s_) s_->store.budget = bytes;
}
void CopcWriter::set_cancel_check(std::function<bool()> cancelled) {
    if (s_) s_->cancel_check = std::move(cancelled);
}
// Empty for a begin-made writer or a released one. A staged file reports its staging path until
// commit, and its target name after.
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

CopcStatus CopcWriter::check_path(const std::string& path) {
    // Checks the name and the target without creating anything, using the same checks create and
    // StagedFile::create rely on.
    if (!detail::is_copc_laz_name(path)) return unexpected(CopcError::of(CopcErrorKind::WrongCopcExtension));
    if (auto s = io::StagedFile::check_target(path); !s) return unexpected(CopcError::io(std::move(s).error()));
    return {};
}

Expected<CopcWriter, CopcError> CopcWriter::create(const std::string& path, las::Header header,
                                                   const std::optional<Bounds>& enclose) {
    // The name is checked before the file system is touched, so a bad extension leaves no staged
    // file.
    if (!detail::is_copc_laz_name(path)) return unexpected(CopcError::of(CopcErrorKind::WrongCopcExtension));
    auto file = io::StagedFile::create(path);
    if (!file) return unexpected(CopcError::io(std::move(file).error()));
    // The file is written once, front to back, and read by nobody before
    // it is complete.
    file->second.write_past_cache();
    // On failure the staged file goes with `file`: nothing is left behind.
    auto w = begin(std::move(file->second), std::move(header), 0, 0, enclose);
    // Only create-made writers get a spill base and a staged file; begin-made writers keep the
    // defaults.
    if (w) {
        w->s_->store.spill_base = path;
        w->s_->staged.emplace(std::move(file->first));
    }
    return w;
}

// start_offset is the stream's position when begin is called, so the output may start partway into
// a stream.
Expected<CopcWriter, CopcError> CopcWriter::begin(io::FileWriter stream, las::Header input, int32_t min_node_size,
                                                  int32_t max_node_size, const std::optional<Bounds>& enclose) {
    auto s = std::make_unique<WriterState>();
    s->start_offset = stream.tell();
    // A size of 0 or below means the default; create passes 0 for both. Sizes with min not below
    // max are refused before any byte is written.
    s->min_node_size = min_node_size > 0 ? min_node_size : kDefaultMinNodeSize;
    s->max_node_size = max_node_size > 0 ? max_node_size : kDefaultMaxNodeSize;
    if (s->min_node_size >= s->max_node_size) return unexpected(CopcError::of(CopcErrorKind::InvalidNodeSize));

    auto out = detail::build_output_header(std::move(input));
    if (!out) return unexpected(std::move(out).error());
    las::Header& h = out->header;
    if (auto w = h.write_to(stream); !w) return unexpected(CopcError::las(std::move(w).error()));

    // The root cube covers the header's bounds and, when all six of its coordinates are finite,
    // the enclose box. One non-finite coordinate makes the whole box ignored.
    Bounds cube_box = h.bounds;
    if (enclose && std::isfinite(enclose->min.x) && std::isfinite(enclose->min.y) && std::isfinite(enclose->min.z) &&
        std::isfinite(enclose->max.x) && std::isfinite(enclose->max.y) && std::isfinite(enclose->max.z)) {
        cube_box.grow(enclose->min.x, enclose->min.y, enclose->min.z);
        cube_box.grow(enclose->max.x, enclose->max.y, enclose->max.z);
    }
    const RootCube cube = RootCube::of(cube_box);
    s->root_cube = cube.bounds();
    // The root is indexed like every other node, so node_index always holds the root.
    s->root = OctreeNode::create();
    s->root.entry.key = VoxelKey::root();
    s->root.bounds = s->root_cube;
    s->add_to_index(s->root);
    s->info.center_x = cube.center_x;
    s->info.center_y = cube.center_y;
    s->info.center_z = cube.center_z;
    s->info.halfsize = cube.halfsize;
    // Starting from the reversed extremes lets the first finite time update_gps sees set both ends
    // of the range.
    s->info.gpstime_minimum = std::numeric_limits<double>::max();
    s->info.gpstime_maximum = -std::numeric_limits<double>::max();
    s->header = std::move(h);

    // The compressor takes the stream only after the header is written. Its record size is shared
    // with the store, which sizes the buffered records by it.
    auto compressor = CopcCompressor::create(std::move(stream), std::move(out->laz_vlr));
    if (!compressor) return unexpected(std::move(compressor).error());
    s->compressor.emplace(std::move(*compressor));
    s->record_size = s->compressor->laz_vlr().record_size();
    s->store.record_size = s->record_size;
    return CopcWriter(std::move(s));
}

// ---------------------------------------------------------------------------
// Write

CopcStatus CopcWriter::write(PointSource& source, int32_t num_points) {
    // A released writer has nothing left to write to: it counts as closed.
    if (!s_ || s_->closed) return unexpected(CopcError::of(CopcErrorKind::ClosedWriter));
    // A failure stored by an earlier close is returned again, and nothing is read from the source.
    if (s_->failure) return unexpected(*s_->failure);
    WriterState& s = *s_;

    const int32_t n = num_points;
    // Grid placement needs at least min + max announced points. For example, with min 100 and max
    // 1000, 1100 points use the grid and 1099 use capacity alone.
    const bool grid = int64_t{n} >= int64_t{s.min_node_size} + int64_t{s.max_node_size};
    const uint64_t max_depth = grid ? grid_max_depth(n, s.max_node_size) : 0;
    // index counts every point read, rejected ones too, so the grid/capacity split at n is by
    // position in the source.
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
        if (grid && s.root.children.empty() && s.occupied_cells.size() == 0 && s.store.buffers().empty())
            exhausted = detail::place_in_batches(s, source, n, max_depth, index, remembered, placement_error);
        while (!exhausted && !placement_error && source.next(p)) {
            const int64_t i = index++;
            // A format mismatch overwrites any remembered error, while a point out of bounds keeps
            // only the first one. So the error reported for mixed rejects is the last mismatch.
            if (!s.header.point_matches_format(p)) {
                remembered = CopcError::point_attributes_do_not_match(s.header.point_format);
                continue;
            }
            if (!contains(s.root.bounds, p.x, p.y, p.z)) {
                if (!remembered) remembered = CopcError::point_not_in_bounds();
                continue;
            }
            CopcStatus placed =
                grid && i < int64_t{n} ? detail::place_by_grid(s, p, max_depth) : detail::place_by_capacity(s, p);
            if (!placed) {
                placement_error = std::move(placed).error();
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        placement_error = CopcError::io(detail::kOutOfMemory);
    }

    // Every write ends in close, even after a placement error, so a second write finds the writer
    // closed or failed. Reported in order: the placement error, then the close error, then the
    // remembered reject.
    CopcStatus closed = close();
    // What stopped the placement is the cause of a failure at close (a file
    // left without points, say), and the error to report.
    if (placement_error) return unexpected(std::move(*placement_error));
    if (!closed) return closed;
    if (remembered) return unexpected(std::move(*remembered));
    return {};
}

// No check of s_, closed state, format or bounds here; write performs those checks before placing.
CopcStatus CopcWriter::place_point_by_capacity(const las::Point& point) {
    return detail::place_by_capacity(*s_, point);
}

CopcStatus CopcWriter::place_point_by_grid(const las::Point& point, uint64_t max_depth) {
    return detail::place_by_grid(*s_, point, max_depth);
}

// ---------------------------------------------------------------------------
// Close, commit and release

CopcStatus CopcWriter::close() {
    if (s_ && s_->failure) return unexpected(*s_->failure);
    CopcStatus closed;
    try {
        // On a released writer this gives ClosedWriter.
        closed = s_ ? detail::close_file(*s_) : unexpected(CopcError::of(CopcErrorKind::ClosedWriter));
    } catch (const std::bad_alloc&) {
        closed = unexpected(CopcError::io(detail::kOutOfMemory));
    }
    // Only these two fail before anything is written.
    if (!closed && s_ && closed.error().kind != CopcErrorKind::ClosedWriter &&
        closed.error().kind != CopcErrorKind::EmptyCopcFile)
        s_->failure = closed.error();
    return closed;
}

CopcStatus CopcWriter::commit() {
    // Before a successful close, commit reports the stored close failure if there is one, else
    // kNotComplete.
    if (!s_ || !s_->closed) return unexpected(s_ && s_->failure ? *s_->failure : CopcError::io(kNotComplete));
    // A begin-made writer writes to a stream it does not own by name: there is nothing to rename.
    if (!s_->staged) return {};
    if (auto r = s_->staged->commit(s_->compressor->stream()); !r)
        return unexpected(CopcError::io(std::move(r).error()));
    return {};
}

void CopcWriter::release() {
    if (!s_) return;
    // A staged file that was not committed is removed, so closing it would
    // be wasted work.
    if (!s_->closed && !s_->failure && !s_->staged) (void)close();
    // Dropping the state drops the staged file with it when it was not committed.
    s_.reset();
}

}  // namespace tevo::copc
