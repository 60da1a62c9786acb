// tevo-bench copy: rewrites a LAS/LAZ file record by record (LAZ when OUT ends ".laz").
#include <cstdio>

#include "registry.hpp"
#include "tevo/las/reader.hpp"
#include "tevo/las/writer.hpp"

namespace tevo::bench {
namespace {

// Copies IN to OUT with the reader's header passed to the writer, and exits with 2 for a wrong
// argument count, 1 when opening, writing or closing fails or any record was skipped, and 0
// otherwise.
int run_copy(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: tevo-bench copy IN OUT\n");
        return 2;
    }
    auto reader = las::Reader::open(args[0]);
    if (!reader) {
        std::fprintf(stderr, "copy: %s: %s\n", args[0].c_str(), reader.error().c_str());
        return 1;
    }
    auto writer = las::Writer::create(args[1], reader->header());
    if (!writer) {
        std::fprintf(stderr, "copy: %s: %s\n", args[1].c_str(), writer.error().c_str());
        return 1;
    }
    las::Point p;
    uint64_t points = 0, errors = 0;
    // Only End stops the loop: a record that fails to read is counted and skipped, so every
    // readable record after it is still copied.
    for (las::ReadStatus st; (st = reader->read_into(p)) != las::ReadStatus::End;) {
        if (st == las::ReadStatus::Error) {
            // Only the first ten skipped records are reported one by one, and the total is printed
            // after close.
            if (++errors <= 10)
                std::fprintf(stderr, "copy: record %llu skipped: %s\n",
                             static_cast<unsigned long long>(reader->records_read()), reader->error().c_str());
            continue;
        }
        if (auto s = writer->write_point(p); !s) {
            std::fprintf(stderr, "copy: %s\n", s.error().c_str());
            return 1;
        }
        ++points;
    }
    if (auto s = writer->close(); !s) {
        std::fprintf(stderr, "copy: %s\n", s.error().c_str());
        return 1;
    }
    std::printf("copied %llu points\n", static_cast<unsigned long long>(points));
    if (errors) std::fprintf(stderr, "copy: %llu records skipped\n", static_cast<unsigned long long>(errors));
    // Status 1 after skips still follows a closed output and the "copied" line, which the flips
    // command reads as a copy that lost records with a warning.
    return errors ? 1 : 0;
}

const BenchCommand kCopy("copy", "IN OUT", run_copy);

}  // namespace
}  // namespace tevo::bench
