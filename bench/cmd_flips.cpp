// tevo-bench flips: how often a damaged LAZ input converts into an output
// that keeps points the input never held. One generated corridor file (gen)
// gets single-byte flips at random positions, each copy is converted by every
// given converter (a tevo-bench binary, run as `BIN invoke convert_file`, so
// that builds of different commits are compared on the same copies), and
// every output's points are looked up among the original's. Point formats the
// COPC writer refuses (0, 2, 4, 5, 9, 10) go through `BIN copy` instead, which
// reads them with the same LAS/LAZ reader and writes a plain LAS file.
//
//   tevo-bench flips --format F --run NAME=BIN [--run NAME=BIN ...]
//                    [--points N] [--flips K] [--seed S] [--jobs J] [--work DIR]
//
// Prints one JSON object: per converter the runs that failed, kept a foreign
// point ("garbage"), lost points with or without a warning, or kept every
// point; the median conversion time of the damaged copies and of the intact
// original (5 runs), each with its ratio to the first converter's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tsl/robin_set.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "registry.hpp"
#include "scene/scene.hpp"
#include "stats.hpp"
#include "tevo/common/hash.hpp"
#include "tevo/copc/reader.hpp"
#include "tevo/las/reader.hpp"

extern char** environ;

namespace tevo::bench {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct Converter {
    std::string name;
    std::string binary;
};

struct Options {
    uint8_t format = 7;
    uint64_t points = 120000;
    uint64_t flips = 1000;
    uint64_t seed = 1;
    unsigned jobs = 2;
    std::string work;
    std::vector<Converter> converters;
};

// What identifies a point once converted: the attributes a legacy record
// keeps in its extended form (the scan angle changes unit, so it is left out).
uint64_t point_hash(const las::Point& p) {
    const auto micro = [](double v) { return static_cast<int64_t>(std::llround(v * 1e6)); };
    const las::Color c = p.color.value_or(las::Color{});
    const uint64_t flags = p.is_synthetic | p.is_key_point << 1 | p.is_withheld << 2 | p.is_overlap << 3 |
                           p.scan_direction << 4 | p.is_edge_of_flight_line << 5;
    return hash::words(
        static_cast<uint64_t>(micro(p.x)), static_cast<uint64_t>(micro(p.y)), static_cast<uint64_t>(micro(p.z)),
        uint64_t{p.intensity} | uint64_t{p.return_number} << 16 | uint64_t{p.number_of_returns} << 24 |
            uint64_t{p.classification} << 32 | flags << 40 | uint64_t{p.user_data} << 48,
        static_cast<uint64_t>(micro(p.gps_time.value_or(-1))),
        uint64_t{p.point_source_id} | uint64_t{c.red} << 16 | uint64_t{c.green} << 32 | uint64_t{c.blue} << 48,
        p.nir.value_or(0xFFFFFu));
}

// Whether conversion takes the point format; the others are copied.
bool converts(uint8_t format) { return format == 1 || format == 3 || format == 6 || format == 7 || format == 8; }

using PointHashes = tsl::robin_set<uint64_t, hash::Word>;

// The hashes of the points of `path`, as a conversion (legacy formats in
// their extended form) or a copy keeps them.
Expected<PointHashes, std::string> original_points(const std::string& path, bool extended, uint64_t& count) {
    auto reader = las::Reader::open(path);
    if (!reader) return unexpected(reader.error());
    PointHashes out;
    las::Point p;
    count = 0;
    for (;;) {
        const las::ReadStatus s = reader->read_into(p);
        if (s == las::ReadStatus::End) break;
        if (s == las::ReadStatus::Error) return unexpected("the original does not read: " + reader->error());
        if (extended && !reader->header().point_format.is_extended) las::legacy_to_extended(p);
        out.insert(point_hash(p));
        ++count;
    }
    return out;
}

// Runs `argv` with its standard output into `out_path`; the exit status, -1
// when it could not start or did not end normally.
int run_child(const std::vector<std::string>& argv, const std::string& out_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct Outcome {
    bool ok = false;
    bool warned = false;      // a "(read error)" warning event, or a copy that skipped records
    uint64_t foreign = 0;     // output points not in the original
    uint64_t kept = 0;        // output points
    bool unreadable = false;  // the output does not read to its end
    double seconds = 0;
};

// The points of an output, looked up among the original's.
template <class NextPoint>
void tally_points(NextPoint&& next, const PointHashes& original, Outcome& o) {
    las::Point p;
    for (;;) {
        const int got = next(p);  // 1: a point, 0: the end, -1: an error
        if (got < 0) o.unreadable = true;
        if (got <= 0) return;
        ++o.kept;
        o.foreign += !original.contains(point_hash(p));
    }
}

// One conversion (convert_file through `invoke`) of `input`, or one copy.
Outcome run_converter(const Converter& c, bool convert, const std::string& input, const std::string& output_base,
                      const PointHashes& original) {
    Outcome o;
    const std::string output = output_base + (convert ? ".copc.laz" : ".las");
    const std::string log = output_base + ".log";
    fs::remove(output);
    const Json args = {{"inputPath", input}, {"outputPath", output}};
    const auto argv = convert ? std::vector<std::string>{c.binary, "invoke", "convert_file", args.dump()}
                              : std::vector<std::string>{c.binary, "copy", input, output};
    const auto start = std::chrono::steady_clock::now();
    const int status = run_child(argv, log);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream lines(log);
    std::string line, last;
    while (std::getline(lines, line)) {
        if (line.find("points skipped (read error)") != std::string::npos) o.warned = true;
        if (!line.empty()) last = line;
    }
    if (!convert) {
        // A copy that skipped records says so with status 1, after writing the rest.
        o.ok = (status == 0 || status == 1) && last.starts_with("copied ");
        o.warned = status == 1;
        if (!o.ok) return o;
        auto reader = las::Reader::open(output);
        if (!reader) {
            o.unreadable = true;
            return o;
        }
        tally_points(
            [&](las::Point& p) {
                const las::ReadStatus s = reader->read_into(p);
                return s == las::ReadStatus::Point ? 1 : s == las::ReadStatus::End ? 0 : -1;
            },
            original, o);
        return o;
    }
    const Json answer = Json::parse(last, nullptr, false);
    o.ok = status == 0 && answer.is_object() && answer.contains("ok");
    if (!o.ok) return o;
    auto reader = copc::CopcReader::open(output);
    if (!reader) {
        o.unreadable = true;
        return o;
    }
    auto it = reader->query_points(copc::LodSelection::all(), copc::BoundsSelection::all());
    if (!it) {
        o.unreadable = true;
        return o;
    }
    tally_points(
        [&](las::Point& p) {
            auto more = it->next(p);
            return !more ? -1 : *more ? 1 : 0;
        },
        original, o);
    return o;
}

struct Tally {
    uint64_t runs = 0, failed = 0, unreadable = 0, garbage = 0, warned_loss = 0, silent_loss = 0, intact = 0;
    std::vector<double> seconds;
    std::vector<std::pair<size_t, uint8_t>> garbage_flips;  // where the damage went unnoticed

    void add(const Outcome& o, uint64_t original, std::pair<size_t, uint8_t> flip) {
        ++runs;
        seconds.push_back(o.seconds);
        if (!o.ok) {
            ++failed;
        } else if (o.unreadable) {
            ++unreadable;
        } else if (o.foreign > 0) {
            ++garbage;
            garbage_flips.push_back(flip);
        } else if (o.kept < original) {
            ++(o.warned ? warned_loss : silent_loss);
        } else {
            ++intact;
        }
    }
};

double share(uint64_t n, uint64_t of) { return of == 0 ? 0 : static_cast<double>(n) / static_cast<double>(of); }

bool parse_options(const std::vector<std::string>& args, Options& o) {
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string& a = args[i];
        const std::string& v = args[i + 1];
        const auto number = [&] { return std::strtoull(v.c_str(), nullptr, 10); };
        if (a == "--format") {
            o.format = static_cast<uint8_t>(number());
        } else if (a == "--points") {
            o.points = number();
        } else if (a == "--flips") {
            o.flips = number();
        } else if (a == "--seed") {
            o.seed = number();
        } else if (a == "--jobs") {
            o.jobs = std::max(1u, static_cast<unsigned>(number()));
        } else if (a == "--work") {
            o.work = v;
        } else if (a == "--run" && v.find('=') != std::string::npos) {
            o.converters.push_back({v.substr(0, v.find('=')), v.substr(v.find('=') + 1)});
        } else {
            return false;
        }
    }
    return args.size() % 2 == 0 && !o.converters.empty() && o.points > 0;
}

int run_flips(const std::vector<std::string>& args) {
    Options o;
    if (!parse_options(args, o)) {
        std::fprintf(stderr,
                     "usage: tevo-bench flips --format F --run NAME=BIN [--run NAME=BIN ...] [--points N] "
                     "[--flips K] [--seed S] [--jobs J] [--work DIR]\n");
        return 2;
    }
    if (o.work.empty()) o.work = fs::temp_directory_path() / ("tevo-flips-" + std::to_string(::getpid()));
    fs::create_directories(o.work);
    const std::string original = o.work + "/original-f" + std::to_string(o.format) + ".laz";
    scene::SceneOptions scene;
    scene.points = o.points;
    scene.format = o.format;
    if (auto s = scene::generate(scene, original, ""); !s) {
        std::fprintf(stderr, "flips: %s\n", s.error().c_str());
        return 1;
    }
    const bool convert = converts(o.format);
    uint64_t count = 0;
    auto points = original_points(original, convert, count);
    if (!points) {
        std::fprintf(stderr, "flips: %s\n", points.error().c_str());
        return 1;
    }
    std::vector<uint8_t> bytes;
    {
        std::ifstream f(original, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), {});
    }

    // Each flip is drawn up front, so that every converter meets the same copies.
    std::mt19937_64 rng(o.seed * 1000003 + o.format);
    std::vector<std::pair<size_t, uint8_t>> flips(o.flips);
    for (auto& [at, mask] : flips) {
        at = static_cast<size_t>(rng() % bytes.size());
        mask = static_cast<uint8_t>(1 + rng() % 255);
    }
    // The intact original first: what the checks cost a run that finds nothing.
    constexpr int kIntactRuns = 5;
    std::vector<std::vector<double>> intact_seconds(o.converters.size());
    for (int r = 0; r < kIntactRuns; ++r) {
        for (size_t c = 0; c < o.converters.size(); ++c) {
            const Outcome got =
                run_converter(o.converters[c], convert, original, o.work + "/intact-" + o.converters[c].name, *points);
            if (!got.ok || got.foreign > 0 || got.kept != count) {
                std::fprintf(stderr, "flips: %s does not convert the intact original\n", o.converters[c].name.c_str());
                return 1;
            }
            intact_seconds[c].push_back(got.seconds);
        }
    }

    std::vector<Tally> tallies(o.converters.size());
    std::mutex mutex;
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < o.jobs; ++j) {
        workers.emplace_back([&, j] {
            const std::string base = o.work + "/job" + std::to_string(j);
            const std::string input = base + ".laz";
            for (size_t t; (t = next++) < flips.size();) {
                std::vector<uint8_t> damaged = bytes;
                damaged[flips[t].first] ^= flips[t].second;
                {
                    std::ofstream f(input, std::ios::binary | std::ios::trunc);
                    f.write(reinterpret_cast<const char*>(damaged.data()),
                            static_cast<std::streamsize>(damaged.size()));
                }
                for (size_t c = 0; c < o.converters.size(); ++c) {
                    const Outcome got =
                        run_converter(o.converters[c], convert, input, base + "-" + o.converters[c].name, *points);
                    std::lock_guard lock(mutex);
                    tallies[c].add(got, count, flips[t]);
                }
            }
        });
    }
    for (auto& w : workers) w.join();

    Json result = {{"format", o.format},    {"path", convert ? "convert_file" : "copy"},
                   {"points", count},       {"fileBytes", bytes.size()},
                   {"flips", flips.size()}, {"seed", o.seed}};
    Json per = Json::object();
    for (size_t c = 0; c < tallies.size(); ++c) {
        const Tally& t = tallies[c];
        const double median_seconds = median(t.seconds);
        const double intact_median = median(intact_seconds[c]);
        Json j = {{"garbageKept", t.garbage},
                  {"garbageShare", share(t.garbage, t.runs)},
                  {"lossWithWarning", t.warned_loss},
                  {"silentLoss", t.silent_loss},
                  {"failed", t.failed},
                  {"intact", t.intact},
                  {"unreadableOutput", t.unreadable},
                  {"medianSeconds", median_seconds},
                  {"intactMedianSeconds", intact_median}};
        // The first few flips that went unnoticed, as offset and XOR mask.
        std::vector<std::pair<size_t, int>> unnoticed;
        for (size_t k = 0; k < std::min<size_t>(t.garbage_flips.size(), 10); ++k)
            unnoticed.emplace_back(t.garbage_flips[k].first, t.garbage_flips[k].second);
        j["garbageFlips"] = unnoticed;
        if (c > 0) {
            j["medianSecondsRatioTo_" + o.converters[0].name] = median_seconds / median(tallies[0].seconds);
            j["intactMedianSecondsRatioTo_" + o.converters[0].name] = intact_median / median(intact_seconds[0]);
        }
        per[o.converters[c].name] = j;
    }
    result["converters"] = per;
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) result["loadAverage"] = {load[0], load[1], load[2]};
    std::printf("%s\n", result.dump().c_str());
    return 0;
}

const BenchCommand kFlips("flips",
                          "--format F --run NAME=BIN [--run NAME=BIN ...] [--points N] [--flips K] [--seed S] "
                          "[--jobs J] [--work DIR]",
                          run_flips);

}  // namespace
}  // namespace tevo::bench
