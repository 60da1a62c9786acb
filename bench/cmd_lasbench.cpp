// tevo-bench lasbench: LAS read and write throughput of our library on a
// generated format-7 file, against a plain buffered copy of the same file
// measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "registry.hpp"
#include "scene/scene.hpp"
#include "stats.hpp"
#include "tevo/common/io.hpp"
#include "tevo/las/reader.hpp"
#include "tevo/las/writer.hpp"

namespace tevo::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Seconds on the steady clock since t, so wall-clock adjustments do not skew the timings.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The reference: the file's bytes through a buffered reader and writer in
// 1 MiB pieces, no decoding.
Status plain_copy(const std::string& in, const std::string& out) {
    auto r = io::FileReader::open(in);
    if (!r) return unexpected(r.error());
    auto w = io::FileWriter::create(out);
    if (!w) return unexpected(w.error());
    // A 1 MiB buffer, and each piece is written with the byte count actually read, so a short last
    // piece is copied exactly.
    std::vector<uint8_t> buf(size_t{1} << 20);
    for (;;) {
        auto got = r->read_some(buf.data(), buf.size());
        if (!got) return unexpected(got.error());
        // A read of zero bytes marks the end of the input.
        if (*got == 0) break;
        if (auto s = w->write(buf.data(), *got); !s) return s;
    }
    // The close status is the result, so a failure on the final flush counts as a failed copy.
    return w->close();
}

// Counts points until the first status that is not Point, so a read error ends the count just as
// End does, and the caller compares the count with the expected one.
Expected<uint64_t, std::string> read_all(const std::string& in) {
    auto r = las::Reader::open(in);
    if (!r) return unexpected(r.error());
    las::Point p;
    uint64_t n = 0;
    while (r->read_into(p) == las::ReadStatus::Point) ++n;
    return n;
}

// Writes the points of `in` to `out`, timing only the writer (reading happens
// in batches outside the clock). Returns the writer's seconds.
Expected<double, std::string> timed_write(const std::string& in, const std::string& out) {
    auto r = las::Reader::open(in);
    if (!r) return unexpected(r.error());
    double writer_seconds = 0;
    // Creating the writer is counted in the writer's time.
    auto t = Clock::now();
    auto w = las::Writer::create(out, r->header());
    if (!w) return unexpected(w.error());
    writer_seconds += seconds_since(t);
    // 65536 points per batch: for 10,000,000 points, 152 full batches and one of 38,528 are
    // written, then a read of 0 ends the loop.
    std::vector<las::Point> batch(1 << 16);
    for (;;) {
        size_t n = 0;
        while (n < batch.size() && r->read_into(batch[n]) == las::ReadStatus::Point) ++n;
        if (n == 0) break;
        t = Clock::now();
        for (size_t i = 0; i < n; ++i)
            if (auto s = w->write_point(batch[i]); !s) return unexpected(s.error());
        writer_seconds += seconds_since(t);
    }
    t = Clock::now();
    // Close is timed too, since it can still write buffered data.
    if (auto s = w->close(); !s) return unexpected(s.error());
    return writer_seconds + seconds_since(t);
}

// Reading and writing interleave here, and the caller times the whole call.
Status library_copy(const std::string& in, const std::string& out) {
    auto r = las::Reader::open(in);
    if (!r) return unexpected(r.error());
    auto w = las::Writer::create(out, r->header());
    if (!w) return unexpected(w.error());
    las::Point p;
    while (r->read_into(p) == las::ReadStatus::Point)
        if (auto s = w->write_point(p); !s) return s;
    return w->close();
}

int run_lasbench(const std::vector<std::string>& args) {
    uint64_t points = 10'000'000;
    int runs = 5;
    std::string dir = std::filesystem::temp_directory_path().string();
    bool keep = false;
    // --keep takes no value, while the other flags need a following argument or give the usage
    // error.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--keep") {
            keep = true;
        } else if (i + 1 < args.size() && args[i] == "--points") {
            points = std::strtoull(args[++i].c_str(), nullptr, 10);
        } else if (i + 1 < args.size() && args[i] == "--runs") {
            // A value of 0 or a non-numeric value becomes 1 run.
            runs = std::max(1, std::atoi(args[++i].c_str()));
        } else if (i + 1 < args.size() && args[i] == "--dir") {
            dir = args[++i];
        } else {
            std::fprintf(stderr, "usage: tevo-bench lasbench [--points N] [--runs R] [--dir DIR] [--keep]\n");
            return 2;
        }
    }
    // Both files are overwritten on every run, and the three writing steps all write dst.
    const std::string src = dir + "/lasbench-src.las", dst = dir + "/lasbench-dst.las";
    auto t = Clock::now();
    scene::SceneOptions opt;
    opt.points = points;
    opt.format = 7;
    if (auto s = scene::generate(opt, src, ""); !s) {
        std::fprintf(stderr, "lasbench: gen: %s\n", s.error().c_str());
        return 1;
    }
    // Generation time feeds the Mpts/s figure: 10,000,000 points in 2 s gives 5.0.
    const double gen_s = seconds_since(t);
    const auto bytes = std::filesystem::file_size(src);
    std::printf("file: %s, %llu points of format 7, %.1f MB (gen %.2f s, %.1f Mpts/s)\n", src.c_str(),
                static_cast<unsigned long long>(points), static_cast<double>(bytes) / 1e6, gen_s,
                static_cast<double>(points) / gen_s / 1e6);

    std::vector<double> copy_s, read_s, write_s, both_s;
    // Each run does the four steps in the same order, and any failure stops the command with
    // status 1 and leaves the files in place.
    for (int run = 0; run < runs; ++run) {
        t = Clock::now();
        if (auto s = plain_copy(src, dst); !s) {
            std::fprintf(stderr, "lasbench: copy: %s\n", s.error().c_str());
            return 1;
        }
        copy_s.push_back(seconds_since(t));

        t = Clock::now();
        auto n = read_all(src);
        read_s.push_back(seconds_since(t));
        // A count other than --points means a read stopped early, so that run is rejected.
        if (!n || *n != points) {
            std::fprintf(stderr, "lasbench: read: %s\n", n ? "wrong point count" : n.error().c_str());
            return 1;
        }

        auto w = timed_write(src, dst);
        if (!w) {
            std::fprintf(stderr, "lasbench: write: %s\n", w.error().c_str());
            return 1;
        }
        write_s.push_back(*w);

        t = Clock::now();
        if (auto s = library_copy(src, dst); !s) {
            std::fprintf(stderr, "lasbench: read+write: %s\n", s.error().c_str());
            return 1;
        }
        both_s.push_back(seconds_since(t));
    }
    const double n = static_cast<double>(points);
    const double ref = median(copy_s);
    auto line = [&](const char* what, const std::vector<double>& v) {
        const double m = median(v);
        // The ratio is the plain copy's median over this step's: copy 1 s and step 2 s give 0.50,
        // so higher means closer to raw copy speed.
        std::printf("%-22s median %.3f s  %8.1f Mpts/s  ratio to plain copy %.2f\n", what, m, n / m / 1e6, ref / m);
    };
    std::printf("runs: %d (medians)\n", runs);
    line("plain buffered copy", copy_s);
    line("LAS read", read_s);
    line("LAS write", write_s);
    line("LAS read+write", both_s);
    // Without --keep both files are removed, but only after every run has succeeded.
    if (!keep) {
        std::filesystem::remove(src);
        std::filesystem::remove(dst);
    }
    return 0;
}

const BenchCommand kLasBench("lasbench", "[--points N] [--runs R] [--dir DIR] [--keep]", run_lasbench);

}  // namespace
}  // namespace tevo::bench
