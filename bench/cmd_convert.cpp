// tevo-bench convert FILE OUTPUT [CRS-JSON]: one conversion through
// convert_file, as the window runs it (events are counted, not printed).
// tevo-bench convert-cancel FILE OUTPUT PERCENT: the same conversion,
// cancelled at its first "Writing COPC..." event at PERCENT or above (95:
// once the last point is placed, when close has every node still to
// compress); prints the time from the cancel to the answer.
// tevo-bench convert-decode FILE [THREADS]: one decode of every point with
// our reader, the reference the conversion is measured against; THREADS (1 by
// default, 0 for every usable core) decode LAZ chunks ahead of the reader.
// Both print one JSON line with the wall time, the points and the peak
// resident memory of the process; convert adds the CPU time of all its
// threads, the phases (below) and the bytes written besides the output,
// which on the direct path (no rewrite of the input) are the writer's spill.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "registry.hpp"
#include "stats.hpp"
#include "tevo/app/app_handle.hpp"
#include "tevo/convert/commands.hpp"
#include "tevo/las/reader.hpp"

namespace tevo::bench {
namespace {

// Counts the events and notes when each phase of the run begins: the scan
// (start), the COPC write (the first 15 % event), the close (the event of
// the last point placed), the verification (the first event from 96 % on).
class CountingApp final : public app::AppHandle {
public:
    using Clock = std::chrono::steady_clock;
    void emit(const std::string&, const app::Json& payload) override {
        ++events;
        const auto percent = payload.value("percent", 0u);
        const bool writing = payload.value("message", std::string()) == "Writing COPC...";
        std::lock_guard lock(mutex);
        if (percent == 15 && !write_start) write_start = Clock::now();
        if (writing && payload.value("totalPoints", uint64_t{0}) > 0 &&
            payload.value("pointsProcessed", uint64_t{0}) == payload.value("totalPoints", uint64_t{0}))
            close_start = Clock::now();
        if (percent >= 96 && !verify_start) verify_start = Clock::now();
        if (writing && cancel_at && percent >= *cancel_at && !cancelled_at) {
            cancelled_at = Clock::now();
            (void)convert::cancel_conversion_command(nullptr, app::Json{{"inputPath", input}});
        }
    }
    std::string phases(Clock::time_point start, Clock::time_point end) {
        std::lock_guard lock(mutex);
        const auto s = [](Clock::time_point a, Clock::time_point b) {
            return std::to_string(std::chrono::duration<double>(b - a).count());
        };
        if (!write_start || !verify_start) return "";
        return ",\"scanSeconds\":" + s(start, *write_start) + ",\"writeSeconds\":" + s(*write_start, *verify_start) +
               ",\"verifySeconds\":" + s(*verify_start, end) +
               (close_start ? ",\"closeSeconds\":" + s(*close_start, *verify_start) : "");
    }
    std::atomic<uint64_t> events{0};
    std::mutex mutex;
    std::optional<Clock::time_point> write_start, close_start, verify_start;
    // convert-cancel: where to cancel, the run's input path, when it was done.
    std::optional<uint32_t> cancel_at;
    std::string input;
    std::optional<Clock::time_point> cancelled_at;
};

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void print_result(const char* what, double seconds, uint64_t points, const std::string& extra = "") {
    std::printf("{\"what\":\"%s\",\"seconds\":%.3f,\"points\":%llu,\"mptsPerSec\":%.3f,\"peakRssMiB\":%.1f%s}\n", what,
                seconds, static_cast<unsigned long long>(points),
                seconds > 0 ? static_cast<double>(points) / seconds / 1e6 : 0.0,
                static_cast<double>(peak_rss_kib()) / 1024.0, extra.c_str());
}

int run_convert(const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3) {
        std::fprintf(stderr, "usage: tevo-bench convert FILE OUTPUT.copc.laz [CRS-JSON]\n");
        return 2;
    }
    app::Json call = {{"inputPath", args[0]}, {"outputPath", args[1]}};
    if (args.size() == 3) {
        try {
            call["crs"] = app::Json::parse(args[2]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "convert: CRS-JSON does not parse: %s\n", e.what());
            return 2;
        }
    }
    uint64_t points = 0;
    if (auto reader = las::Reader::open(args[0])) points = reader->header().number_of_points;

    auto handle = std::make_shared<CountingApp>();
    const uint64_t written_before = process_written_bytes();
    const double cpu_before = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto result = convert::convert_file_command(handle, call);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = process_cpu_seconds() - cpu_before;
    if (!result) {
        std::fprintf(stderr, "convert: %s\n", result.error().c_str());
        return 1;
    }
    print_result("convert", s, points,
                 ",\"events\":" + std::to_string(handle->events.load()) + ",\"cpuSeconds\":" + std::to_string(cpu) +
                     ",\"writtenBesideOutputBytes\":" + std::to_string(written_beside(written_before, args[1])) +
                     handle->phases(start, start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(s))));
    return 0;
}

int run_convert_cancel(const std::vector<std::string>& args) {
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: tevo-bench convert-cancel FILE OUTPUT.copc.laz PERCENT\n");
        return 2;
    }
    auto handle = std::make_shared<CountingApp>();
    handle->cancel_at = static_cast<uint32_t>(std::stoul(args[2]));
    handle->input = args[0];
    auto result = convert::convert_file_command(handle, app::Json{{"inputPath", args[0]}, {"outputPath", args[1]}});
    const auto end = std::chrono::steady_clock::now();
    if (result || result.error() != "Conversion cancelled" || !handle->cancelled_at) {
        std::fprintf(stderr, "convert-cancel: the run was not cancelled: %s\n",
                     result ? "it succeeded" : result.error().c_str());
        return 1;
    }
    std::printf("{\"what\":\"convert-cancel\",\"percent\":%s,\"cancelSeconds\":%.3f,\"peakRssMiB\":%.1f}\n",
                args[2].c_str(), std::chrono::duration<double>(end - *handle->cancelled_at).count(),
                static_cast<double>(peak_rss_kib()) / 1024.0);
    return 0;
}

int run_decode(const std::vector<std::string>& args) {
    if (args.size() < 1 || args.size() > 2) {
        std::fprintf(stderr, "usage: tevo-bench convert-decode FILE [THREADS]\n");
        return 2;
    }
    las::ReadOptions options;
    if (args.size() == 2) options.threads = static_cast<unsigned>(std::stoul(args[1]));
    const auto start = std::chrono::steady_clock::now();
    auto reader = las::Reader::open(args[0], options);
    if (!reader) {
        std::fprintf(stderr, "convert-decode: %s\n", reader.error().c_str());
        return 1;
    }
    las::Point p;
    uint64_t points = 0;
    unsigned threads = 0;
    for (las::ReadStatus st; (st = reader->read_into(p)) != las::ReadStatus::End;)
        if (st == las::ReadStatus::Point && ++points == 1) threads = reader->decode_threads();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    print_result("decode", s, points, ",\"threads\":" + std::to_string(threads));
    return 0;
}

const BenchCommand kConvert("convert", "FILE OUTPUT.copc.laz [CRS-JSON]", run_convert);
const BenchCommand kConvertCancel("convert-cancel", "FILE OUTPUT.copc.laz PERCENT", run_convert_cancel);
const BenchCommand kConvertDecode("convert-decode", "FILE [THREADS]", run_decode);

}  // namespace
}  // namespace tevo::bench
