// Writes one COPC file: created on a ".copc.laz" path from a LAS header, fed
// once with a point source, which builds the octree and the per-node LAZ
// chunks, and always finished by closing. The file reaches its path only
// through commit, once it is complete.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tevo/common/expected.hpp"
#include "tevo/common/io.hpp"
#include "tevo/copc/errors.hpp"
#include "tevo/copc/records.hpp"
#include "tevo/las/header.hpp"
#include "tevo/las/point.hpp"

namespace tevo::copc {

using CopcStatus = Expected<void, CopcError>;

// A pull source of points: next() fills `out` and returns true, or returns
// false at the end. The writer pulls on its own thread, one point at a time.
class PointSource {
public:
    virtual ~PointSource() = default;
    virtual bool next(las::Point& out) = 0;
    // A source of stored records names the header that decodes them
    // (nullptr: a source of points only). When they are laid out as the
    // writer's own records are, with the same transforms, the writer takes
    // them as stored through next_record: a point then costs neither a
    // decode into a Point nor an encode back.
    virtual const las::Header* record_header() const { return nullptr; }
    // Copies the next record (record_header()'s record length) to `out`;
    // false at the end. next and next_record take from the same sequence.
    virtual bool next_record(uint8_t* out) {
        (void)out;
        return false;
    }
};

inline constexpr int32_t kDefaultMinNodeSize = 256;
inline constexpr int32_t kDefaultMaxNodeSize = 8192;
inline constexpr const char* kGeneratingSoftware = "COPClib v0.5.0";
inline constexpr size_t kCloseWindowBytes = size_t{256} << 20;
// Bytes of node buffers grid placement may hold in memory before it moves
// the largest ones to a spill file beside the output (a build setting).
#ifdef TEVO_COPC_SPILL_BUDGET_MIB
inline constexpr size_t kDefaultSpillBudget = size_t{TEVO_COPC_SPILL_BUDGET_MIB} << 20;
#else
inline constexpr size_t kDefaultSpillBudget = size_t{1536} << 20;
#endif

namespace detail {
struct WriterState;
}

class CopcWriter {
public:
    // Checks the name (".copc.laz", letter case ignored), creates the file
    // under a name of its own beside `path` (io::StagedFile) and runs begin
    // with default node sizes. Nothing is at `path` before commit; whatever
    // was there stays until then. The root cube holds the header's box and
    // `enclose`, when given (finite), which lets a caller that knows where
    // its points can lie keep those outside the header's box.
    static Expected<CopcWriter, CopcError> create(const std::string& path, las::Header header,
                                                  const std::optional<Bounds>& enclose = std::nullopt);
    // What create would refuse of `path` before anything is written: the
    // name, and what io::StagedFile::check_target refuses. A run checks it
    // before it makes files of its own.
    static CopcStatus check_path(const std::string& path);
    // Writes the header block and the VLRs to `stream` and prepares the octree.
    // Node sizes of 0 or less mean the defaults (256, 8192).
    static Expected<CopcWriter, CopcError> begin(io::FileWriter stream, las::Header header, int32_t min_node_size,
                                                 int32_t max_node_size,
                                                 const std::optional<Bounds>& enclose = std::nullopt);

    CopcWriter(CopcWriter&&) noexcept;
    CopcWriter& operator=(CopcWriter&&) noexcept;
    // Releases (see release).
    ~CopcWriter();

    // Places every point of `source` and closes the file. The result is close's
    // error, else a placement error, else the last remembered skipped-point
    // error (InvalidPoint: the file is still complete), else success.
    CopcStatus write(PointSource& source, int32_t num_points);

    // The placement strategies write uses, internal to the writer (public for
    // its tests); each takes a point that passed the attribute and root-cube
    // checks.
    CopcStatus place_point_by_capacity(const las::Point& point);
    CopcStatus place_point_by_grid(const las::Point& point, uint64_t max_depth);

    // Compresses what is still buffered, writes chunk table, hierarchy and the
    // kept EVLRs, and rewrites the header block and the COPC info record.
    // A close that fails once it has begun to write (disk full, cancelled)
    // leaves bytes that no later close may pass off as a complete file: from
    // then on close and write answer that failure again.
    CopcStatus close();
    // Moves the file, once closed, from its own name onto the output path,
    // replacing what is there (a link there is replaced, not followed). For a
    // writer made by begin there is nothing to move.
    CopcStatus commit();
    // Ends the writer and frees everything it owns. A file made by create
    // that was never committed is removed; a writer made by begin is closed
    // first when it was never closed and no close failed.
    void release();

    // Where the file is being written: its own name beside the output path
    // until commit, then the output path; empty for a writer made by begin.
    std::string file_path() const;

    // Asked, from any of close's threads and possibly at once, before each
    // node close compresses and every so many records within one; once it
    // answers true, close stops and fails (a failure no later close undoes).
    void set_cancel_check(std::function<bool()> cancelled);

    // Threads close uses to compress the buffered nodes (0, the default: one
    // per usable core), and the record bytes it may compress ahead of the
    // first node not yet written (a larger node still goes through alone).
    // The file comes out byte for byte the same whatever the values.
    void set_compression_threads(unsigned threads, size_t window_bytes = kCloseWindowBytes);
    // Bytes of node buffers held in memory, with the cells placement has
    // taken, before the largest buffers move to a spill file beside the
    // output (kDefaultSpillBudget unless set; for a writer made by begin, in
    // the temporary directory). The buffers keep at least an eighth of it.
    // The file comes out byte for byte the same whatever the value. The
    // spill file is unlinked as soon as it is made, so it never outlives the
    // writer, and a spill that fails (disk full) is an Io error of write.
    void set_spill_budget(size_t bytes);

    // Read access, for callers and tests.
    const las::Header& header() const;
    const OctreeNode& root() const;
    const std::vector<Entry>& entries() const;
    const CopcInfo& info() const;
    bool closed() const;
    int32_t min_node_size() const;
    int32_t max_node_size() const;
    uint64_t start_offset() const;
    // Stored records waiting in memory for the node `key` (0 when none).
    size_t buffered_bytes(const VoxelKey& key) const;
    size_t occupied_cell_count() const;
    // Record bytes moved to the spill file so far, and the bytes of node
    // buffers now held in memory (their capacity).
    uint64_t spilled_bytes() const;
    size_t memory_buffered_bytes() const;

private:
    explicit CopcWriter(std::unique_ptr<detail::WriterState> s);
    std::unique_ptr<detail::WriterState> s_;
};

}  // namespace tevo::copc
