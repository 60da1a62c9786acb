// tevo-bench laz-symbols: the cost floor of LAZ entropy decoding on this
// machine. A format-7 point costs about 19.5 adaptive-model symbol decodes;
// timing those alone, in tight loops over synthetic streams, gives the points
// per second that no decoder spending that many decodes per point on this
// coder can exceed, whatever it does around them. The streams are decoded 1 to 4 at a time in one
// loop, as a point's layers are independent streams whose decodes the CPU can
// overlap; the best of those is the floor. Binary-model bits and raw 12-bit
// reads are timed too, as the rest of a point's coded work.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "arithmetic_decoder.hpp"
#include "arithmetic_encoder.hpp"
#include "arithmetic_model.hpp"
#include "registry.hpp"
#include "stats.hpp"

namespace tevo::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLanes = 4;
constexpr double kSymbolsPerPoint = 19.5;

// Uniform in [0, 1) from the top 53 bits, so the streams are the same with
// any standard library.
double unit(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// What a stream holds: symbols of an adaptive multi-symbol model, bits of a
// binary model, or raw 12-bit values.
enum class Kind { Symbol, Bit, Raw };

constexpr uint32_t kRawBits = 12;

struct Shape {
    std::string name;
    Kind kind;
    uint32_t symbols;  // the alphabet; 2 for bits, 4096 for raw values
    double p;          // geometric parameter, or the chance of a 1 bit
    bool permuted;     // likely symbols scattered over the alphabet
};

// The symbol source of a shape: an inverse cumulative table over the
// (truncated) geometric distribution, mapped through a fixed permutation when
// the likely symbols should not be the low ones.
class Source {
public:
    Source(const Shape& shape, uint64_t seed) : shape_(shape), rng_(seed) {
        if (shape.kind != Kind::Symbol) return;
        cdf_.resize(shape.symbols);
        double sum = 0;
        for (uint32_t k = 0; k < shape.symbols; ++k) {
            sum += shape.p * std::pow(1 - shape.p, static_cast<double>(k));
            cdf_[k] = sum;
        }
        // A draw above the last rounded sum is clamped to the last symbol.
        for (double& c : cdf_) c /= sum;
        map_.resize(shape.symbols);
        for (uint32_t k = 0; k < shape.symbols; ++k) map_[k] = static_cast<uint16_t>(k);
        if (shape.permuted) {
            std::mt19937_64 perm(seed ^ 0x5DEECE66Dull);
            for (uint32_t k = shape.symbols - 1; k > 0; --k) std::swap(map_[k], map_[perm() % (k + 1)]);
        }
    }

    uint16_t next() {
        switch (shape_.kind) {
            case Kind::Symbol: {
                const double u = unit(rng_);
                const auto k = static_cast<size_t>(std::upper_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
                return map_[std::min(k, map_.size() - 1)];
            }
            case Kind::Bit: return unit(rng_) < shape_.p ? 1 : 0;
            case Kind::Raw: return static_cast<uint16_t>(rng_() >> (64 - kRawBits));
        }
        return 0;
    }

private:
    Shape shape_;
    std::mt19937_64 rng_;
    std::vector<double> cdf_;
    std::vector<uint16_t> map_;
};

struct Stream {
    std::vector<uint16_t> values;
    std::vector<uint8_t> code;
    uint64_t sum = 0;
};

Stream make_stream(const Shape& shape, uint64_t n, uint64_t seed) {
    Stream s;
    Source src(shape, seed);
    s.values.resize(n);
    for (auto& v : s.values) {
        v = src.next();
        s.sum += v;
    }
    laz::ArithmeticEncoder enc;
    laz::ArithmeticModel model(shape.kind == Kind::Symbol ? shape.symbols : 2, true);
    laz::ArithmeticBitModel bit;
    for (const uint16_t v : s.values) {
        switch (shape.kind) {
            case Kind::Symbol: enc.encode_symbol(model, v); break;
            case Kind::Bit: enc.encode_bit(bit, v); break;
            case Kind::Raw: enc.write_bits(kRawBits, v); break;
        }
    }
    enc.done();
    const auto bytes = enc.bytes();
    s.code.assign(bytes.begin(), bytes.end());
    return s;
}

struct Timing {
    double wall = 0;
    double cpu = 0;
    bool ok = false;
};

template <Kind K>
[[gnu::always_inline]] inline uint32_t decode_one(laz::ArithmeticDecoder& dec, laz::ArithmeticModel& model,
                                                  laz::ArithmeticBitModel& bit) {
    if constexpr (K == Kind::Symbol) {
        return dec.decode_symbol(model);
    } else if constexpr (K == Kind::Bit) {
        return dec.decode_bit(bit);
    } else {
        return dec.read_bits(kRawBits);
    }
}

// One value of each lane, written out as straight-line code whatever the
// compiler's unrolling and inlining choices: a call per value would be part
// of the figure.
template <Kind K, size_t L, size_t... S>
[[gnu::always_inline]] inline void decode_turn(std::array<laz::ArithmeticDecoder, L>& dec, laz::ArithmeticModel* models,
                                               std::array<laz::ArithmeticBitModel, L>& bits,
                                               std::array<uint64_t, L>& sums, std::index_sequence<S...>) {
    ((sums[S] += decode_one<K>(dec[S], models[S], bits[S])), ...);
}

// Decodes the first L streams in one loop, one value of each per turn, each
// with its own decoder and model. With `check` every value is compared with
// the one encoded; otherwise only a per-stream sum is kept, so the timing is
// the decoding's.
template <Kind K, size_t L>
Timing decode_lanes(const Shape& shape, const std::vector<Stream>& streams, uint64_t n, bool check) {
    std::array<laz::ArithmeticDecoder, L> dec{};
    std::vector<laz::ArithmeticModel> models;
    std::array<laz::ArithmeticBitModel, L> bits{};
    for (size_t s = 0; s < L; ++s) {
        models.emplace_back(K == Kind::Symbol ? shape.symbols : 2, false);
        dec[s].init(streams[s].code.data(), streams[s].code.size());
    }
    laz::ArithmeticModel* const m = models.data();
    std::array<uint64_t, L> sums{};
    uint64_t mismatches = 0;

    Timing t;
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_seconds();
    if (check) {
        for (uint64_t i = 0; i < n; ++i) {
            for (size_t s = 0; s < L; ++s) mismatches += decode_one<K>(dec[s], m[s], bits[s]) != streams[s].values[i];
        }
    } else {
        for (uint64_t i = 0; i < n; ++i) decode_turn<K, L>(dec, m, bits, sums, std::make_index_sequence<L>{});
    }
    t.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    t.cpu = thread_cpu_seconds() - c0;
    t.ok = mismatches == 0;
    for (size_t s = 0; s < L; ++s) {
        if (dec[s].overrun()) t.ok = false;
        if (!check && sums[s] != streams[s].sum) t.ok = false;
    }
    return t;
}

template <Kind K>
Timing decode(size_t lanes, const Shape& shape, const std::vector<Stream>& streams, uint64_t n, bool check) {
    switch (lanes) {
        case 1: return decode_lanes<K, 1>(shape, streams, n, check);
        case 2: return decode_lanes<K, 2>(shape, streams, n, check);
        case 3: return decode_lanes<K, 3>(shape, streams, n, check);
        default: return decode_lanes<K, 4>(shape, streams, n, check);
    }
}

Timing decode_any(size_t lanes, const Shape& shape, const std::vector<Stream>& streams, uint64_t n, bool check) {
    switch (shape.kind) {
        case Kind::Symbol: return decode<Kind::Symbol>(lanes, shape, streams, n, check);
        case Kind::Bit: return decode<Kind::Bit>(lanes, shape, streams, n, check);
        case Kind::Raw: break;
    }
    return decode<Kind::Raw>(lanes, shape, streams, n, check);
}

struct Result {
    Shape shape;
    double bits_per_value = 0;
    std::vector<size_t> lanes;
    std::vector<double> ns;      // median wall ns per value, per lane count
    std::vector<double> cpu_ns;  // the same from this thread's CPU time
};

// Figures to three decimals, as the other bench commands print them.
double round3(double v) { return std::round(v * 1000) / 1000; }

nlohmann::json ns_map(const std::vector<size_t>& lanes, const std::vector<double>& ns) {
    nlohmann::json out = nlohmann::json::object();
    for (size_t i = 0; i < lanes.size(); ++i) out[std::to_string(lanes[i])] = round3(ns[i]);
    return out;
}

int run_laz_symbols(const std::vector<std::string>& args) {
    uint64_t n = 4'000'000;
    int runs = 5;
    for (size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "laz-symbols: %s needs a value\n", args[i].c_str());
            return 2;
        }
        if (args[i] == "--symbols") {
            n = std::strtoull(args[i + 1].c_str(), nullptr, 10);
        } else if (args[i] == "--runs") {
            runs = std::atoi(args[i + 1].c_str());
        } else {
            std::fprintf(stderr, "laz-symbols: bad argument %s\n", args[i].c_str());
            return 2;
        }
    }
    if (n == 0 || runs < 1) {
        std::fprintf(stderr, "laz-symbols: --symbols and --runs must be positive\n");
        return 2;
    }

    const std::vector<Shape> shapes = {
        {"geometric256_p0.5", Kind::Symbol, 256, 0.5, false},    // one dominant value
        {"geometric256_p0.08", Kind::Symbol, 256, 0.08, false},  // like a correction's bit length
        {"geometric256_p0.01", Kind::Symbol, 256, 0.01, false},  // a spread-out byte
        {"mask128_p0.3", Kind::Symbol, 128, 0.3, true},          // like a change mask
        {"bit_p0.25", Kind::Bit, 2, 0.25, false},
        {"raw12", Kind::Raw, 1u << kRawBits, 0, false},
    };
    std::vector<Result> results;
    for (size_t k = 0; k < shapes.size(); ++k) {
        const Shape& shape = shapes[k];
        std::vector<Stream> streams;
        size_t code_bytes = 0;
        for (size_t s = 0; s < kMaxLanes; ++s) {
            streams.push_back(make_stream(shape, n, 0x7E50'0000ull + 16 * k + s));
            code_bytes += streams.back().code.size();
        }
        Result r;
        r.shape = shape;
        r.bits_per_value = 8.0 * static_cast<double>(code_bytes) / static_cast<double>(kMaxLanes * n);
        r.lanes = shape.kind == Kind::Symbol ? std::vector<size_t>{1, 2, 3, 4} : std::vector<size_t>{1, 4};
        // Every value checked once, untimed; this also warms the caches.
        if (!decode_any(kMaxLanes, shape, streams, n, true).ok) {
            std::fprintf(stderr, "laz-symbols: %s: the decoded values differ from the encoded ones\n",
                         shape.name.c_str());
            return 1;
        }
        std::vector<std::vector<double>> wall(r.lanes.size()), cpu(r.lanes.size());
        // Lane counts alternate within each run, so a change in the machine's
        // load touches them all alike.
        for (int run = 0; run < runs; ++run) {
            for (size_t li = 0; li < r.lanes.size(); ++li) {
                const Timing t = decode_any(r.lanes[li], shape, streams, n, false);
                if (!t.ok) {
                    std::fprintf(stderr, "laz-symbols: %s, %zu lanes: the decoded sums differ\n", shape.name.c_str(),
                                 r.lanes[li]);
                    return 1;
                }
                const double count = static_cast<double>(n * r.lanes[li]);
                wall[li].push_back(t.wall * 1e9 / count);
                cpu[li].push_back(t.cpu * 1e9 / count);
            }
        }
        for (size_t li = 0; li < r.lanes.size(); ++li) {
            r.ns.push_back(median(wall[li]));
            r.cpu_ns.push_back(median(cpu[li]));
        }
        results.push_back(std::move(r));
    }

    // The reference measured alongside: one raw 12-bit read, a division and
    // a renormalisation with no model.
    const double raw_ns = results.back().ns.front();
    double best_p008 = 0, best_p008_cpu = 0;
    double loads[3] = {0, 0, 0};
    const int nload = getloadavg(loads, 3);
    nlohmann::json shapes_out = nlohmann::json::object();
    for (const Result& r : results) {
        const size_t best = static_cast<size_t>(std::min_element(r.ns.begin(), r.ns.end()) - r.ns.begin());
        if (r.shape.name == "geometric256_p0.08") {
            best_p008 = r.ns[best];
            best_p008_cpu = *std::min_element(r.cpu_ns.begin(), r.cpu_ns.end());
        }
        shapes_out[r.shape.name] = {
            {"alphabet", r.shape.symbols},
            {"bitsPerValue", round3(r.bits_per_value)},
            {"bestLanes", r.lanes[best]},
            {"speedupOver1Lane", round3(r.ns.front() / r.ns[best])},
            {"bestRelativeToRaw12OneLane", round3(r.ns[best] / raw_ns)},
            {"nsPerValue", ns_map(r.lanes, r.ns)},
            {"cpuNsPerValue", ns_map(r.lanes, r.cpu_ns)},
        };
    }
    const nlohmann::json out = {
        {"symbolsPerStream", n},
        {"runs", runs},
        {"loadAverage1m", nload > 0 ? std::round(loads[0] * 100) / 100 : -1.0},
        {"shapes", shapes_out},
        {"pointsPerSecondCeiling", round3(1e9 / (kSymbolsPerPoint * best_p008) / 1e6)},
        {"pointsPerSecondCeilingFromCpuTime", round3(1e9 / (kSymbolsPerPoint * best_p008_cpu) / 1e6)},
        {"note", fmt::format("pointsPerSecondCeiling is in million points per second from the best nsPerValue of "
                             "geometric256_p0.08 (wall clock; the other from this thread's CPU time); it assumes "
                             "{} symbol decodes per format-7 point and nothing else (no bits, raw reads, "
                             "prediction, model selection or record assembly)",
                             kSymbolsPerPoint)},
    };
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

const BenchCommand kLazSymbols("laz-symbols", "[--symbols N] [--runs R]", run_laz_symbols);

}  // namespace
}  // namespace tevo::bench
