// Reads arbitrary bytes as a whole LAS or LAZ file through the public reader:
// header, VLRs, EVLRs, the LASzip record and chunk table, every point. Users
// open files from anywhere, so a damaged or hostile file must end in an error
// (for the file or for single records), never in a crash, a hang or an
// allocation the file's size does not justify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "memory_file.hpp"
#include "tevo/las/reader.hpp"

namespace {

// Every record of a small file, and enough of a file that claims billions to
// walk several chunks; reads past the data fail quickly one by one.
constexpr uint64_t kMaxRecords = 20000;

void read_all(tevo::las::Reader& reader, uint64_t cap) {
    tevo::las::Point point;
    for (uint64_t i = 0; i < cap; ++i) {
        const auto status = reader.read_into(point);
        if (status == tevo::las::ReadStatus::End) break;
        if (status == tevo::las::ReadStatus::Error) (void)reader.error().size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = tevo::fuzz::input_as_file(data, size);

    auto reader = tevo::las::Reader::open(path);
    if (!reader) return 0;
    (void)reader->header();
    read_all(*reader, kMaxRecords);
    // Reading again from the start must work on the same state.
    if (reader->rewind()) read_all(*reader, 16);

    // Layered LAZ can decode coordinates only, which skips layers.
    tevo::las::ReadOptions options;
    options.coordinates_only = true;
    auto coords = tevo::las::Reader::open(path, options);
    if (coords) read_all(*coords, kMaxRecords);

    // The app decodes LAZ chunks on several threads ahead of the reader,
    // planned from the chunk table.
    tevo::las::ReadOptions threaded;
    threaded.threads = 2;
    auto ahead = tevo::las::Reader::open(path, threaded);
    if (ahead) read_all(*ahead, kMaxRecords);
    return 0;
}
