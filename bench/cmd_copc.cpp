// tevo-bench copc: COPC write throughput and peak memory in grid mode, and
// All/All read throughput against a plain LAZ decode of the same points.
// With --write-only: the writer alone, with and without its memory budget
// (node buffers spilled to disk) and with one or all compression threads,
// each against the unbudgeted all-threads reference of the same run
// (--setups 2: only the reference and the budgeted all-threads writer).
//
// Each measurement runs in a child process of its own, so that its peak
// resident size (ru_maxrss) is its own and not the largest of the run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "registry.hpp"
#include "stats.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/copc/writer.hpp"
#include "tevo/las/reader.hpp"
#include "tevo/las/writer.hpp"

namespace tevo::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Points in uniformly random order over a 2 km x 2 km x 100 m box, format 7,
// as the conversion hands them over behind its shuffle buffer.
class RandomPoints : public copc::PointSource {
public:
    // The seed is multiplied and forced odd by the OR with 1, so the xorshift state never starts
    // at zero, where the shifts and XORs of next_u64 would keep returning zero; the default seed
    // makes every run and every child process produce the same points.
    explicit RandomPoints(uint64_t n, uint64_t seed = 42) : left_(n), s_(seed * 0x9E3779B97F4A7C15ull | 1) {}
    // Returns false once left_ points have been handed out; each call draws four words, one each
    // for x, y and z and one shared by the remaining attributes.
    bool next(las::Point& p) override {
        if (left_ == 0) return false;
        --left_;
        // A draw of 123456 gives 500000 + 1234.56 = 501234.56; the range 500000 to 501999.99 in
        // steps of 0.01 matches the scale and offset that bench_header sets, so the coordinates
        // quantize exactly.
        p.x = 500000 + static_cast<double>(next_u64() % 200000) / 100.0;
        p.y = 4000000 + static_cast<double>(next_u64() % 200000) / 100.0;
        p.z = 100 + static_cast<double>(next_u64() % 10000) / 100.0;
        // One draw feeds intensity (bits 0 to 15), the return number (from bit 16, giving 1 to 3),
        // the class (from bit 20, giving 0 to 6) and the three colour channels, which read
        // overlapping slices from bit 24 up.
        const uint64_t r = next_u64();
        p.intensity = static_cast<uint16_t>(r);
        p.return_number = static_cast<uint8_t>(1 + (r >> 16) % 3);
        p.number_of_returns = 3;
        p.classification = static_cast<uint8_t>((r >> 20) % 7);
        p.point_source_id = 12;
        // GPS time rises by 1e-5 per point in the order of output, even though the positions come
        // in random order.
        p.gps_time = 300000.0 + static_cast<double>(counter_++) * 1e-5;
        p.color =
            las::Color{static_cast<uint16_t>(r >> 24), static_cast<uint16_t>(r >> 32), static_cast<uint16_t>(r >> 40)};
        return true;
    }

private:
    // Xorshift step with shifts 13, 7 and 17; the state is the whole generator, so identical seeds
    // yield identical sequences.
    uint64_t next_u64() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    uint64_t left_;
    uint64_t s_;
    uint64_t counter_ = 0;
};

// Builds a LAS 1.4 format 7 header whose scales, offsets and bounds cover the box RandomPoints
// draws from, plus one LASF_Projection VLR that carries the coordinate system as WKT text.
las::Header bench_header() {
    las::Header h;
    h.version = {1, 4};
    h.point_format = las::Format::for_number(7);
    h.transforms.x = {0.01, 500000};
    h.transforms.y = {0.01, 4000000};
    h.transforms.z = {0.01, 0};
    h.bounds.min = {500000, 4000000, 100};
    h.bounds.max = {502000, 4002000, 200};
    las::Vlr wkt;
    wkt.user_id = "LASF_Projection";
    wkt.record_id = 2112;
    const std::string text = R"(PROJCS["WGS 84 / UTM zone 33N",AUTHORITY["EPSG","32633"]])";
    wkt.data.assign(text.begin(), text.end());
    h.vlrs.push_back(wkt);
    return h;
}

// One child's outcome: seconds is -1 and ok false when the work failed, threw, or its result never
// came back through the pipe.
struct Sample {
    double seconds = 0;
    long max_rss_kib = 0;
    bool ok = false;
};

// Runs `work` in a child; the child reports its elapsed seconds through a pipe.
template <class F>
Sample in_child(F work) {
    // If the pipe cannot be made, the default Sample with ok false is returned and nothing is
    // forked.
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    // In the child, an exception counts as failure, and _exit ends the process without flushing
    // the stdio buffers it inherited, so text the parent had buffered is not printed twice.
    if (pid == 0) {
        ::close(fds[0]);
        double secs = -1;
        try {
            secs = work();
        } catch (...) {
            secs = -1;
        }
        (void)!::write(fds[1], &secs, sizeof secs);
        ::_exit(secs >= 0 ? 0 : 1);
    }
    ::close(fds[1]);
    Sample s;
    double secs = -1;
    // A short read, for example when the child crashed before writing, turns into -1 and so into a
    // failed sample.
    if (::read(fds[0], &secs, sizeof secs) != static_cast<ssize_t>(sizeof secs)) secs = -1;
    ::close(fds[0]);
    int status = 0;
    // wait4 fills the rusage of this child alone, so max_rss_kib is the peak of one measurement
    // rather than of the whole benchmark.
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    s.seconds = secs;
    s.max_rss_kib = ru.ru_maxrss;
    // Success needs both a non-negative time and a clean exit with status 0.
    s.ok = secs >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return s;
}

// How the writer is set up for one measurement.
struct WriterSetup {
    const char* name = "";
    // Left at its default, this is the writer's default spill budget; run_write_only passes the
    // largest size_t to mean no budget.
    size_t spill_budget = copc::kDefaultSpillBudget;
    unsigned threads = 0;  // 0: all hardware threads
};

// Returns the seconds spent creating the writer and feeding it n points, or -1 on any failure;
// commit is timed out on purpose.
double write_copc(const std::string& path, uint64_t n, const WriterSetup& setup = {}) {
    const auto t0 = Clock::now();
    auto w = copc::CopcWriter::create(path, bench_header());
    if (!w) return -1;
    w->set_spill_budget(setup.spill_budget);
    w->set_compression_threads(setup.threads);
    RandomPoints src(n);
    // The point count is handed over as int32_t, so n is expected to fit in that type.
    auto r = w->write(src, static_cast<int32_t>(n));
    // The writer's own work; moving the file onto its name (which waits for
    // the disk) is not part of it.
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r) r = w->commit();
    // Release runs whether or not write or commit succeeded.
    w->release();
    if (!r) {
        std::fprintf(stderr, "write failed: %s\n", copc::describe_copc_error(r.error()).c_str());
        return -1;
    }
    return seconds;
}

// Writes the same random points as plain LAZ for the read reference; it is not timed and returns 0
// on success, which in_child still counts as ok because only negative values mean failure.
double write_laz(const std::string& path, uint64_t n) {
    auto w = las::Writer::create(path, bench_header());
    if (!w) return -1;
    RandomPoints src(n);
    las::Point p;
    while (src.next(p))
        if (!w->write_point(p)) return -1;
    return w->close() ? 0 : -1;
}

// Times opening the file and iterating every point at every level and over all bounds; a read
// error or a count other than expected gives -1.
double read_copc(const std::string& path, uint64_t expected) {
    const auto t0 = Clock::now();
    auto r = copc::CopcReader::open(path);
    if (!r) return -1;
    auto it = r->query_points(copc::LodSelection::all(), copc::BoundsSelection::all());
    if (!it) return -1;
    las::Point p;
    uint64_t n = 0;
    for (;;) {
        // next yields an error, false at the end, or true for each point.
        auto more = it->next(p);
        if (!more) return -1;
        if (!*more) break;
        ++n;
    }
    if (n != expected) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The LAZ counterpart of read_copc, with the same count check against expected.
double read_laz(const std::string& path, uint64_t expected) {
    const auto t0 = Clock::now();
    auto r = las::Reader::open(path);
    if (!r) return -1;
    las::Point p;
    uint64_t n = 0;
    for (;;) {
        const las::ReadStatus s = r->read_into(p);
        if (s == las::ReadStatus::End) break;
        if (s == las::ReadStatus::Error) return -1;
        ++n;
    }
    if (n != expected) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Writer-only figures: each setup against the reference (no budget, all
// threads) measured in the same run, interleaved run by run.
constexpr const char* kUsage =
    "[--points N[,N...]] [--runs R] [--dir DIR] [--keep] [--write-only [--budget-mib M] [--setups 1-4]]";

// Setup 0 is always the reference: its median time is the divisor of each time ratio, so setup 0
// itself prints a ratio of 1.00.
int run_write_only(const std::vector<uint64_t>& sizes, int runs, const std::string& dir, size_t budget, bool keep,
                   size_t setup_count) {
    constexpr size_t kNoBudget = std::numeric_limits<size_t>::max();
    std::vector<WriterSetup> setups = {
        {"no budget, all threads", kNoBudget, 0},
        {"budget, all threads", budget, 0},
        {"no budget, 1 thread", kNoBudget, 1},
        {"budget, 1 thread", budget, 1},
    };
    // --setups is clamped to between 1 and 4; with 2, only the first two rows are kept, the
    // reference and the budgeted all-threads writer.
    setups.resize(std::clamp<size_t>(setup_count, 1, setups.size()));
    std::printf("budget %.0f MiB, %u hardware threads\n", static_cast<double>(budget) / (1 << 20),
                std::thread::hardware_concurrency());
    std::printf("%-10s %-24s %10s %10s %10s %10s\n", "points", "writer setup", "median s", "Mpts/s", "peak MiB",
                "time ratio");
    for (uint64_t n : sizes) {
        std::vector<std::vector<double>> secs(setups.size());
        std::vector<long> rss(setups.size(), 0);
        // Runs are interleaved, so each round measures every setup once before the next round
        // begins and slow drift in the machine spreads evenly over the setups.
        for (int r = 0; r < runs; ++r) {
            for (size_t k = 0; k < setups.size(); ++k) {
                const std::string path =
                    dir + "/tevo-bench-w" + std::to_string(k) + "-" + std::to_string(n) + ".copc.laz";
                const Sample s = in_child([&] { return write_copc(path, n, setups[k]); });
                if (!s.ok) {
                    std::fprintf(stderr, "COPC write of %llu points (%s) failed\n", static_cast<unsigned long long>(n),
                                 setups[k].name);
                    return 1;
                }
                secs[k].push_back(s.seconds);
                // The peak memory shown is the largest across all runs, while the time shown is
                // the median.
                rss[k] = std::max(rss[k], s.max_rss_kib);
                if (!keep) fs::remove(path);
            }
        }
        const double ref = median(secs[0]);
        for (size_t k = 0; k < setups.size(); ++k) {
            const double m = median(secs[k]);
            std::printf("%-10llu %-24s %10.3f %10.2f %10.1f %10.2f\n", static_cast<unsigned long long>(n),
                        setups[k].name, m, static_cast<double>(n) / 1e6 / m, rss[k] / 1024.0, m / ref);
        }
    }
    return 0;
}

// Without --write-only, each size is written as COPC runs times, written once as LAZ, and then
// read back in alternating COPC and LAZ children.
int run(const std::vector<std::string>& args) {
    std::vector<uint64_t> sizes = {1000000, 10000000};
    int runs = 3;
    std::string dir = fs::temp_directory_path().string();
    bool write_only = false;
    bool keep = false;
    size_t budget = copc::kDefaultSpillBudget;
    size_t setup_count = 4;
    for (size_t i = 0; i < args.size(); ++i) {
        // The list "1000000,5000000" splits at each comma; the last piece has no comma, so substr
        // takes the rest and pos jumps to the end.
        if (args[i] == "--points" && i + 1 < args.size()) {
            sizes.clear();
            std::string list = args[++i];
            size_t pos = 0;
            while (pos < list.size()) {
                const size_t comma = list.find(',', pos);
                sizes.push_back(std::stoull(list.substr(pos, comma - pos)));
                pos = comma == std::string::npos ? list.size() : comma + 1;
            }
        } else if (args[i] == "--runs" && i + 1 < args.size()) {
            // A zero, negative or unparsable count becomes 1, so the median always has a sample.
            runs = std::max(1, std::atoi(args[++i].c_str()));
        } else if (args[i] == "--dir" && i + 1 < args.size()) {
            dir = args[++i];
        } else if (args[i] == "--write-only") {
            write_only = true;
        } else if (args[i] == "--keep") {
            keep = true;
        } else if (args[i] == "--setups" && i + 1 < args.size()) {
            setup_count = static_cast<size_t>(std::stoull(args[++i]));
        } else if (args[i] == "--budget-mib" && i + 1 < args.size()) {
            // Mebibytes are shifted to bytes: 512 becomes 536870912.
            budget = static_cast<size_t>(std::stoull(args[++i])) << 20;
        } else {
            std::fprintf(stderr, "usage: tevo-bench copc %s\n", kUsage);
            return 2;
        }
    }
    if (write_only) return run_write_only(sizes, runs, dir, budget, keep, setup_count);
    std::printf("%-10s %-22s %10s %12s %12s\n", "points", "step", "median s", "Mpts/s", "peak MiB");
    for (uint64_t n : sizes) {
        const std::string copc_path = dir + "/tevo-bench-" + std::to_string(n) + ".copc.laz";
        const std::string laz_path = dir + "/tevo-bench-" + std::to_string(n) + ".laz";
        std::vector<double> write_s, copc_read_s, laz_read_s;
        long write_rss = 0, read_rss = 0;
        for (int r = 0; r < runs; ++r) {
            const Sample s = in_child([&] { return write_copc(copc_path, n); });
            if (!s.ok) {
                std::fprintf(stderr, "COPC write of %llu points failed\n", static_cast<unsigned long long>(n));
                return 1;
            }
            write_s.push_back(s.seconds);
            write_rss = std::max(write_rss, s.max_rss_kib);
        }
        // The LAZ reference is written once per size, since it is only the input for the read
        // comparison.
        if (!in_child([&] { return write_laz(laz_path, n); }).ok) {
            std::fprintf(stderr, "LAZ reference write failed\n");
            return 1;
        }
        for (int r = 0; r < runs; ++r) {
            const Sample c = in_child([&] { return read_copc(copc_path, n); });
            const Sample l = in_child([&] { return read_laz(laz_path, n); });
            if (!c.ok || !l.ok) {
                std::fprintf(stderr, "read of %llu points failed\n", static_cast<unsigned long long>(n));
                return 1;
            }
            copc_read_s.push_back(c.seconds);
            laz_read_s.push_back(l.seconds);
            // Only the COPC reads feed the read peak memory; the LAZ row prints a dash for it.
            read_rss = std::max(read_rss, c.max_rss_kib);
        }
        const double mw = median(write_s), mc = median(copc_read_s), ml = median(laz_read_s);
        const double mn = static_cast<double>(n) / 1e6;
        std::printf("%-10llu %-22s %10.3f %12.2f %12.1f\n", static_cast<unsigned long long>(n), "COPC write (grid)", mw,
                    mn / mw, write_rss / 1024.0);
        std::printf("%-10llu %-22s %10.3f %12.2f %12.1f\n", static_cast<unsigned long long>(n), "COPC read All/All", mc,
                    mn / mc, read_rss / 1024.0);
        std::printf("%-10llu %-22s %10.3f %12.2f %12s\n", static_cast<unsigned long long>(n), "LAZ read (reference)",
                    ml, mn / ml, "-");
        std::printf("%-10llu %-22s %10.2f   (COPC read time / LAZ read time)\n", static_cast<unsigned long long>(n),
                    "ratio", mc / ml);
        // The file size is read before the file is removed, and the COPC file is kept with --keep
        // while the LAZ reference is always deleted.
        std::printf("%-10llu %-22s %10.1f   (bytes per point, COPC file)\n", static_cast<unsigned long long>(n), "size",
                    static_cast<double>(fs::file_size(copc_path)) / static_cast<double>(n));
        if (!keep) fs::remove(copc_path);
        fs::remove(laz_path);
    }
    return 0;
}

const BenchCommand kCommand("copc", kUsage, run);

}  // namespace
}  // namespace tevo::bench
