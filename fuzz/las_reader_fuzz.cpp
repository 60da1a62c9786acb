// Reads arbitrary bytes as a whole LAS or LAZ file through the public reader:
// header, VLRs, EVLRs, the LASzip record and chunk table, every point. Users
// open files from anywhere, so a damaged or hostile file must end in an error
// (for the file or for single records), never in a crash, a hang or an
// allocation the file's size does not justify.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tevo/las/reader.hpp"

namespace {

// Every record of a small file, and enough of a file that claims billions to
// walk several chunks; reads past the data fail quickly one by one.
constexpr uint64_t kMaxRecords = 20000;

// The reader opens paths: the input goes into one memory file, rewritten for
// each input and opened through /proc/self/fd.
int memory_file() {
    static const int fd = [] {
        const int f = memfd_create("las_reader_fuzz", 0);
        if (f < 0) std::abort();
        return f;
    }();
    return fd;
}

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
    const int fd = memory_file();
    if (ftruncate(fd, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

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
