// tevo-bench copc-write IN OUT.copc.laz [--threads N] [--budget-mib M]: the
// points of a LAS/LAZ file written through the COPC writer in file order,
// without the conversion's shuffle, so that the same input gives the same
// bytes run after run and binary after binary. Threads (0: every usable core)
// compress the nodes at close; the budget (MiB, default the writer's) moves
// node buffers to the spill file. Prints one JSON line, with the writer's
// spilled bytes and, to check the figure convert derives from the process's
// writes, the bytes written besides the output.
#include <chrono>
#include <cstring>
#include <cstdio>
#include <string>

#include "registry.hpp"
#include "stats.hpp"
#include "tevo/copc/writer.hpp"
#include "tevo/las/reader.hpp"

namespace tevo::bench {
namespace {

// Every readable record of the file, in file order; a read error stops it.
class FileOrder final : public copc::PointSource {
public:
    explicit FileOrder(las::Reader& reader) : reader_(reader) {}
    bool next(las::Point& out) override {
        const las::ReadStatus s = reader_.read_into(out);
        if (s == las::ReadStatus::Error) failed = true;
        return s == las::ReadStatus::Point;
    }
    // The records as stored, as the conversion's shuffle buffer hands them
    // over, so that the writer's path for stored records is the one measured.
    const las::Header* record_header() const override { return &reader_.header(); }
    bool next_record(uint8_t* out) override {
        const uint8_t* record = nullptr;
        const las::ReadStatus s = reader_.read_record(record);
        if (s == las::ReadStatus::Error) failed = true;
        if (s != las::ReadStatus::Point) return false;
        std::memcpy(out, record, reader_.header().point_format.len());
        return true;
    }
    bool failed = false;

private:
    las::Reader& reader_;
};

int run_copc_write(const std::vector<std::string>& args) {
    constexpr const char* kUsage = "usage: tevo-bench copc-write IN OUT.copc.laz [--threads N] [--budget-mib M]\n";
    if (args.size() < 2 || args.size() % 2 != 0) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    unsigned threads = 0;
    size_t budget = copc::kDefaultSpillBudget;
    for (size_t i = 2; i < args.size(); i += 2) {
        if (args[i] == "--threads") {
            threads = static_cast<unsigned>(std::stoul(args[i + 1]));
        } else if (args[i] == "--budget-mib") {
            budget = static_cast<size_t>(std::stoull(args[i + 1])) << 20;
        } else {
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    const uint64_t written_before = process_written_bytes();
    const auto start = std::chrono::steady_clock::now();
    auto reader = las::Reader::open(args[0]);
    if (!reader) {
        std::fprintf(stderr, "copc-write: %s\n", reader.error().c_str());
        return 1;
    }
    const uint64_t total = reader->header().number_of_points;
    auto writer = copc::CopcWriter::create(args[1], reader->header());
    if (!writer) {
        std::fprintf(stderr, "copc-write: %s\n", copc::describe_copc_error(writer.error()).c_str());
        return 1;
    }
    writer->set_compression_threads(threads);
    writer->set_spill_budget(budget);
    FileOrder source(*reader);
    auto written = writer->write(source, static_cast<int32_t>(static_cast<uint32_t>(total)));
    if (written) written = writer->commit();
    const uint64_t spilled = writer->spilled_bytes();
    writer->release();
    if (!written || source.failed) {
        std::fprintf(
            stderr, "copc-write: %s\n",
            written ? "a record of the input failed to read" : copc::describe_copc_error(written.error()).c_str());
        return 1;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "{\"what\":\"copc-write\",\"seconds\":%.3f,\"points\":%llu,\"spilledBytes\":%llu,"
        "\"writtenBesideOutputBytes\":%llu}\n",
        s, static_cast<unsigned long long>(total), static_cast<unsigned long long>(spilled),
        static_cast<unsigned long long>(written_beside(written_before, args[1])));
    return 0;
}

const BenchCommand kCopcWrite("copc-write", "IN OUT.copc.laz [--threads N] [--budget-mib M]", run_copc_write);

}  // namespace
}  // namespace tevo::bench
