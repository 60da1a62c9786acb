// Reads arbitrary bytes as a COPC file through the COPC reader: header, info
// record, the whole hierarchy (pages pointing at pages), the LASzip record,
// then the points of every node, and of a query by level and box. A COPC file
// from elsewhere may lie about any offset, size or count; that must end in an
// error, never in a crash, a hang or an allocation the file cannot back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "memory_file.hpp"
#include "tevo/copc/reader.hpp"

namespace {

// Points decoded per query: every point of a small file, and a few chunks of
// one that claims more.
constexpr uint64_t kMaxPoints = 50000;

void drain(tevo::copc::CopcReader& reader, const tevo::copc::LodSelection& lod,
           const tevo::copc::BoundsSelection& bounds) {
    auto it = reader.query_points(lod, bounds);
    if (!it) return;
    (void)it->points_left();
    tevo::las::Point point;
    for (uint64_t i = 0; i < kMaxPoints; ++i) {
        auto more = it->next(point);
        if (!more || !*more) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = tevo::fuzz::input_as_file(data, size);

    auto reader = tevo::copc::CopcReader::open(path);
    if (!reader) return 0;
    (void)reader->info();
    (void)reader->laz_vlr();
    (void)reader->hierarchy().size();

    drain(*reader, tevo::copc::LodSelection::all(), tevo::copc::BoundsSelection::all());
    // A box query tests stored coordinates against the box, and the level
    // range selects by the stored keys.
    const auto& h = reader->header();
    tevo::las::Bounds box = h.bounds;
    box.max.x = (h.bounds.min.x + h.bounds.max.x) / 2;
    drain(*reader, tevo::copc::LodSelection::level_range(0, 2), tevo::copc::BoundsSelection::within(box));
    // Selection by resolution works from the stored spacing; selecting alone
    // decodes nothing.
    if (auto by_resolution =
            reader->query_points(tevo::copc::LodSelection::by_resolution(1.0), tevo::copc::BoundsSelection::all()))
        (void)by_resolution->points_left();

    // The viewer decodes whole nodes on threads and keeps them in a cache:
    // a second way through the same chunks.
    reader->set_node_cache_limit(uint64_t{8} << 20);
    reader->set_decode_threads(2);
    drain(*reader, tevo::copc::LodSelection::all(), tevo::copc::BoundsSelection::all());
    return 0;
}
