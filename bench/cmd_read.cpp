// tevo-bench read: reads every point of a LAS/LAZ file with our reader.
#include <chrono>
#include <cstdio>

#include "registry.hpp"
#include "tevo/las/reader.hpp"

namespace tevo::bench {
namespace {

// Opens FILE and reads records until the reader reports End, counting points and failed records,
// then prints counts, seconds and millions of points per second. The timer starts before the open,
// so the seconds include opening. It returns 2 on a wrong argument count, 1 if the open or any
// record fails, else 0.
int run_read(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: tevo-bench read FILE\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    auto reader = las::Reader::open(args[0]);
    if (!reader) {
        std::fprintf(stderr, "read: %s\n", reader.error().c_str());
        return 1;
    }
    las::Point p;
    uint64_t points = 0, errors = 0;
    // Any status other than Point or End counts as a failed record and reading goes on. Only the
    // first failure's message is printed, so a file full of bad records writes one line to stderr.
    for (las::ReadStatus st; (st = reader->read_into(p)) != las::ReadStatus::End;) {
        if (st == las::ReadStatus::Point) {
            ++points;
        } else {
            if (errors++ == 0)
                std::fprintf(stderr, "read: record %llu: %s\n", static_cast<unsigned long long>(reader->records_read()),
                             reader->error().c_str());
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("points: %llu\n", static_cast<unsigned long long>(points));
    if (errors) std::printf("failed records: %llu\n", static_cast<unsigned long long>(errors));
    // When s is zero the rate prints as 0 rather than dividing by zero.
    std::printf("seconds: %.3f\nMpts/s: %.2f\n", s, s > 0 ? static_cast<double>(points) / s / 1e6 : 0.0);
    return errors ? 1 : 0;
}

const BenchCommand kRead("read", "FILE", run_read);

}  // namespace
}  // namespace tevo::bench
