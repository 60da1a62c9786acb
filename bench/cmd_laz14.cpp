// tevo-bench laz14: single-thread layered (LAS 1.4) compression and
// decompression of generated format-7 points in chunks of 50,000, in million
// points per second; the median of several runs, and its ratio to the target.
// bench/laz14_bench.sh measures `tevo-bench gen` points against laz-perf.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "registry.hpp"
#include "stats.hpp"
#include "tevo/common/bytes.hpp"
#include "tevo/laz/laz.hpp"

namespace tevo::bench {
namespace {

// The 30-byte and 6-byte items set in run add up to this record size.
constexpr uint32_t kRecord = 36;  // Point14 + RGB14

// Airborne-scan-like points: scan lines of pulses with 1-4 returns, smooth
// terrain, slowly varying colour, GPS time per pulse.
std::vector<uint8_t> make_points(size_t n) {
    std::vector<uint8_t> out(n * kRecord);
    // A fixed seed makes every invocation generate the same points, so rates are comparable
    // between runs and machines.
    std::mt19937 rng(2024);
    std::normal_distribution<double> noise(0.0, 1.0);
    int32_t x = 0, y = 0;
    double gps = 3.0e5;
    uint8_t r = 1, nret = 1;
    uint16_t rgb[3] = {20000, 22000, 18000};
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = out.data() + i * kRecord;
        // A new pulse starts once all its returns are written. Usually a pulse has one return;
        // with a 1 in 10 draw it gets 1 plus rng() % 4, so 1 to 4 returns.
        if (r >= nret) {
            nret = static_cast<uint8_t>(1 + (rng() % 10 == 0 ? rng() % 4 : 0));
            r = 1;
            // Time and x advance only per pulse, so all returns of one pulse share them.
            gps += 1.0e-5;
            x += 35 + static_cast<int32_t>(noise(rng) * 3);
            // Passing 200,000 restarts x at 0 and moves y by 40, which gives parallel scan lines.
            if (x > 200000) {
                x = 0;
                y += 40;
            }
        } else {
            ++r;
        }
        // Terrain height is smooth in x and y, with small noise, and each later return of a pulse
        // is 400 lower.
        const int32_t z = static_cast<int32_t>(5000 + 300 * std::sin(x * 1e-4) + 200 * std::cos(y * 1e-4) +
                                               noise(rng) * 5 - (r - 1) * 400);
        bytes::store<int32_t>(p, x + static_cast<int32_t>(noise(rng)));
        bytes::store<int32_t>(p + 4, y + static_cast<int32_t>(noise(rng)));
        bytes::store<int32_t>(p + 8, z);
        bytes::store<uint16_t>(p + 12, static_cast<uint16_t>(800 + noise(rng) * 150));
        // The pulse's return count goes in the high nibble and the return number in the low
        // nibble.
        p[14] = static_cast<uint8_t>((nret << 4) | r);
        p[15] = static_cast<uint8_t>((x / 200000) & 1) << 6;
        p[16] = static_cast<uint8_t>(z > 5100 ? 5 : 2);
        p[17] = 0;
        bytes::store<int16_t>(p + 18, static_cast<int16_t>((x / 1000) - 100));
        bytes::store<uint16_t>(p + 20, static_cast<uint16_t>(1 + y / 40000));
        bytes::store<double>(p + 22, gps);
        // Colour drifts only every seventh point, clamped to the 16-bit range before the cast.
        if (i % 7 == 0) {
            for (auto& c : rgb) c = static_cast<uint16_t>(std::clamp(c + noise(rng) * 600, 0.0, 65535.0));
        }
        for (int c = 0; c < 3; ++c) bytes::store<uint16_t>(p + 30 + 2 * c, rgb[c]);
    }
    return out;
}

int run(const std::vector<std::string>& args) {
    size_t points = 10'000'000;
    int runs = 5;
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        // Unknown options are ignored, and a value that is not a number makes stoull or stoi
        // throw.
        if (args[i] == "--points") points = std::stoull(args[i + 1]);
        if (args[i] == "--runs") runs = std::stoi(args[i + 1]);
    }
    constexpr size_t kChunk = 50'000;
    laz::LazVlr vlr;
    vlr.items = {{laz::ItemType::Point14, 30, 3}, {laz::ItemType::Rgb14, 6, 3}};
    const auto records = make_points(points);

    // One compressor and one decompressor are created once and used for every chunk of every run.
    auto comp = laz::ChunkCompressor::create(vlr);
    auto dec = laz::ChunkDecompressor::create(vlr);
    if (!comp || !dec) {
        std::fprintf(stderr, "cannot create the layered codecs\n");
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    std::vector<double> enc_rates, dec_rates, copy_rates;
    std::vector<std::vector<uint8_t>> chunks;
    size_t compressed = 0;
    // Output buffers are allocated and touched once, outside the timing, so
    // page faults do not count as codec time.
    std::vector<uint8_t> out(points * kRecord, 1);
    std::vector<uint8_t> copy(points * kRecord, 1);
    for (int run = 0; run < runs; ++run) {
        chunks.clear();
        compressed = 0;
        auto t0 = Clock::now();
        // Each chunk goes into its own vector. For example, the default 10,000,000 points give 200
        // chunks of 50,000.
        for (size_t at = 0; at < points; at += kChunk) {
            const size_t n = std::min(kChunk, points - at);
            for (size_t i = 0; i < n; ++i) (*comp)->compress(records.data() + (at + i) * kRecord);
            chunks.emplace_back();
            (*comp)->finish_chunk(chunks.back());
            compressed += chunks.back().size();
        }
        const double enc_s = std::chrono::duration<double>(Clock::now() - t0).count();

        t0 = Clock::now();
        size_t at = 0;
        for (const auto& chunk : chunks) {
            (*dec)->reset(chunk);
            // This chunk's point count repeats the split used when compressing, so the
            // decompressor is asked for exactly as many points as it was given.
            const size_t n = std::min(kChunk, points - at);
            for (size_t i = 0; i < n; ++i) {
                if (!(*dec)->decompress(out.data() + (at + i) * kRecord)) {
                    std::fprintf(stderr, "decompression failed at point %zu\n", at + i);
                    return 1;
                }
            }
            at += n;
        }
        const double dec_s = std::chrono::duration<double>(Clock::now() - t0).count();
        // The full output is compared with the source on every run, and this check lies outside
        // both timed spans.
        if (std::memcmp(out.data(), records.data(), out.size()) != 0) {
            std::fprintf(stderr, "round trip differs\n");
            return 1;
        }
        // Reference in the same run: copying the records once.
        t0 = Clock::now();
        // A single memcpy of the same bytes gives a reference rate measured in the same run, under
        // the same machine load.
        std::memcpy(copy.data(), records.data(), copy.size());
        const double copy_s = std::chrono::duration<double>(Clock::now() - t0).count();

        enc_rates.push_back(points / enc_s / 1e6);
        dec_rates.push_back(points / dec_s / 1e6);
        copy_rates.push_back(points / copy_s / 1e6);
    }
    const double enc = median(enc_rates), dcm = median(dec_rates), cpy = median(copy_rates);
    // Bytes per point and the share of the uncompressed size come from the chunks of the last run.
    std::printf("laz14: %zu format-7 points, %zu chunks, %.2f bytes/point compressed (%.1f %%)\n", points,
                chunks.size(), static_cast<double>(compressed) / points,
                100.0 * static_cast<double>(compressed) / (points * kRecord));
    // The targets are fixed at 5 and 8 million points per second. A ratio of 1 or more means the
    // median reaches its target.
    std::printf("compress   median %.2f Mpts/s over %d runs (target 5: ratio %.2f)\n", enc, runs, enc / 5.0);
    std::printf("decompress median %.2f Mpts/s over %d runs (target 8: ratio %.2f)\n", dcm, runs, dcm / 8.0);
    std::printf("reference  memcpy of the records %.0f Mpts/s (decompress is %.1f %% of it)\n", cpy, 100.0 * dcm / cpy);
    return 0;
}

// Registers the command under the name "laz14", with its usage text.
BenchCommand reg("laz14", "[--points N] [--runs R]  layered LAZ codec speed, format 7", run);

}  // namespace
}  // namespace tevo::bench
