// Reads a COPC file: its LAS header with every record, the COPC info record,
// the whole octree hierarchy and the LASzip record, and streams the points of
// the nodes a query selects by level of detail and box.
#pragma once

#include <tsl/robin_map.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tevo/common/expected.hpp"
#include "tevo/common/io.hpp"
#include "tevo/copc/errors.hpp"
#include "tevo/copc/records.hpp"
#include "tevo/las/header.hpp"
#include "tevo/las/point.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::copc {

// Its growth builds the larger table before it lets go of the old one, so an
// allocation that fails leaves it as it was.
using Hierarchy = tsl::robin_map<VoxelKey, Entry, VoxelKeyHash>;

// Inserts `entry` under `key`, replacing an entry stored under an equal key.
void hierarchy_map_insert(Hierarchy& map, const VoxelKey& key, const Entry& entry);

// One page of 32-byte entries. floor(size / 32) entries are read; a shorter
// remainder is ignored.
struct HierarchyPage {
    // From `data` at `start`; Io "failed to fill whole buffer" when the data
    // ends before the last entry.
    static Expected<std::vector<Entry>, CopcError> parse(std::span<const uint8_t> data, uint64_t start, uint64_t size);
    // From the file at its current position; Io with the read's error text.
    // A size the file cannot hold fails before anything is reserved for it.
    static Expected<std::vector<Entry>, CopcError> read(io::FileReader& file, uint64_t size);
};

// The levels a query reads, a half-open range [min_level, max_level).
struct LodSelection {
    enum class Kind : uint8_t { All, Resolution, Level, LevelRange };
    Kind kind = Kind::All;
    double resolution = 0;
    int32_t min = 0;  // Level: the level; LevelRange: the lower end
    int32_t max = 0;  // LevelRange: the upper end (excluded)

    static LodSelection all() { return {}; }
    static LodSelection by_resolution(double r) { return {Kind::Resolution, r, 0, 0}; }
    static LodSelection level(int32_t l) { return {Kind::Level, 0, l, 0}; }
    static LodSelection level_range(int32_t lo, int32_t hi) { return {Kind::LevelRange, 0, lo, hi}; }
};

// The space a query reads: everything, or the nodes touching a box and the
// points inside it (tested on stored integer coordinates).
struct BoundsSelection {
    enum class Kind : uint8_t { All, Within };
    Kind kind = Kind::All;
    Bounds box;

    static BoundsSelection all() { return {}; }
    static BoundsSelection within(const Bounds& b) { return {Kind::Within, b}; }
};

class CopcReader;

// The points of the selected nodes, node by node in ascending chunk offset.
// A node's points are handed out only once its whole chunk has decoded and
// passed its checks. Damaged chunk data (a failed read, a chunk that holds
// other than its entry says, a decoding failure) ends the iteration with an
// error, never with a silently shortened stream, and so does a read of every
// level and all space whose hierarchy lists a key twice or accounts for other
// than the header's point count (once the nodes run out); the iterator then
// keeps reporting that error.
class CopcPointIterator {
public:
    CopcPointIterator(CopcPointIterator&&) noexcept;
    CopcPointIterator& operator=(CopcPointIterator&&) noexcept;
    ~CopcPointIterator();

    // true: the next point is in `out`; false: the end (also on every later call).
    Expected<bool, CopcError> next(las::Point& out);

    // Records still to be read (before the box test); at creation the sum of
    // the selected nodes' point counts.
    uint64_t points_left() const;
    // The selected nodes still waiting, in reading order last-first.
    const std::vector<OctreeNode>& nodes() const;

private:
    friend class CopcReader;
    struct State;
    explicit CopcPointIterator(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

class CopcReader {
public:
    static Expected<CopcReader, CopcError> open(const std::string& path);

    CopcReader(CopcReader&&) noexcept;
    CopcReader& operator=(CopcReader&&) noexcept;
    ~CopcReader();

    const las::Header& header() const;
    const CopcInfo& info() const;
    const Hierarchy& hierarchy() const;
    const laz::LazVlr& laz_vlr() const;
    uint64_t base_offset() const;

    // Selects nodes from the in-memory hierarchy; reads no chunk. The iterator
    // uses this reader's file: keep the reader alive and make no other query
    // while it lives.
    Expected<CopcPointIterator, CopcError> query_points(const LodSelection& lod, const BoundsSelection& bounds);

    // Keeps the decoded records of up to `bytes` worth of nodes across this
    // reader's queries (least recently used first out), so that queries over
    // overlapping boxes decode each shared node once. 0, the default, keeps
    // none. Applies to queries made afterwards.
    void set_node_cache_limit(uint64_t bytes);
    // Decodes the selected nodes of later queries on `threads` threads, a
    // bounded number of nodes ahead of the iterator, which still hands them
    // out in reading order: the points and errors an iterator yields do not
    // depend on it. 1, the default, decodes on the iterating thread.
    void set_decode_threads(unsigned threads);
    // Announces the nodes the next queries will read, query after query, each
    // in its reading order (as their iterators' nodes() list them, last
    // first). Their chunks are then decoded ahead on the decode threads
    // across query boundaries, and the node cache keeps what is needed again
    // soonest. A query that reads other nodes, or an iterator dropped before
    // its last node, ends the plan. Needs the node cache; changes no result.
    void plan_node_reads(std::vector<Entry> reads);

private:
    struct State;
    explicit CopcReader(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace tevo::copc
