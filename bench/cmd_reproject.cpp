// tevo-bench reproject: per-point transformation speed of tevo::crs against
// PROJ's own batch call on the same points, in the same run.
#include <proj.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "registry.hpp"
#include "stats.hpp"
#include "tevo/crs/epsg.hpp"
#include "tevo/crs/projection.hpp"

namespace tevo::bench {
namespace {

using Clock = std::chrono::steady_clock;

// A source and a target EPSG code, looked up through crs::epsg_definition.
struct Pair {
    uint16_t from, to;
};

// For each pair, times tevo::crs::transform called once per point against one PROJ call over the
// whole array, and prints the median of each over the runs. Options are read two at a time, so an
// unpaired last argument is ignored.
int run_reproject(const std::vector<std::string>& args) {
    size_t n = 1'000'000;
    int runs = 5;
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--points") n = std::stoull(args[i + 1]);
        else if (args[i] == "--runs") runs = std::stoi(args[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", args[i].c_str());
            return 2;
        }
    }
    // A 2 km square of a corridor near (-122.5°, 45°), in UTM zone 10N.
    std::mt19937_64 rng(42);
    // The generator is seeded with a constant, so every invocation transforms the same points.
    std::uniform_real_distribution<double> dx(539000, 541000), dy(4982000, 4984000), dz(50, 150);
    std::vector<crs::Xyz> utm(n);
    for (auto& p : utm) p = {dx(rng), dy(rng), dz(rng)};

    const Pair pairs[] = {{32610, 4326}, {32610, 2227}};
    std::printf("reproject: %zu points, %d runs, medians\n", n, runs);
    for (const auto& pair : pairs) {
        const auto from_def = crs::epsg_definition(pair.from);
        const auto to_def = crs::epsg_definition(pair.to);
        auto from = crs::Projection::create(from_def->proj);
        auto to = crs::Projection::create(to_def->proj);
        if (!from || !to) {
            std::fprintf(stderr, "projection setup failed\n");
            return 1;
        }
        // Reference: one PROJ transformation, the whole array in one call.
        PJ_CONTEXT* ctx = proj_context_create();
        proj_context_set_enable_network(ctx, 0);
        PJ* raw = proj_create_crs_to_crs(ctx, from_def->proj.c_str(), to_def->proj.c_str(), nullptr);
        // The normalized transformation takes and returns coordinates in x-east, y-north order,
        // matching the order of the Xyz fields.
        PJ* norm = proj_normalize_for_visualization(ctx, raw);

        std::vector<double> ours, reference;
        double checksum = 0;
        std::vector<crs::Xyz> buf(n);
        for (int r = 0; r < runs; ++r) {
            auto t0 = Clock::now();
            size_t failed = 0;
            for (size_t i = 0; i < n; ++i) {
                auto out = crs::transform(*from, *to, utm[i].x, utm[i].y, utm[i].z);
                if (out) buf[i] = *out;
                else ++failed;
            }
            ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            // Adding a sample output and the failure count to a printed checksum ties the timed
            // work to the output.
            checksum += buf[n / 2].x + static_cast<double>(failed);

            // The batch call transforms buf in place, so it is reset to the UTM inputs first. The
            // strides of sizeof(crs::Xyz) step through the interleaved x, y and z fields.
            buf = utm;
            t0 = Clock::now();
            proj_trans_generic(norm, PJ_FWD, &buf[0].x, sizeof(crs::Xyz), n, &buf[0].y, sizeof(crs::Xyz), n, &buf[0].z,
                               sizeof(crs::Xyz), n, nullptr, 0, 0);
            reference.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            checksum += buf[n / 2].x;
        }
        proj_destroy(norm);
        proj_destroy(raw);
        proj_context_destroy(ctx);
        // The ratio is our time over PROJ's, so above 1 means slower. For example, with n =
        // 1,000,000, o = 0.5 s and ref = 0.25 s, this prints 2.00 and 4.00 Mpts/s and a ratio of
        // 2.00.
        const double o = median(ours), ref = median(reference);
        std::printf(
            "  EPSG:%u -> EPSG:%u  tevo::crs::transform %.3f s (%.2f Mpts/s)  "
            "PROJ batch %.3f s (%.2f Mpts/s)  ratio %.2f  [checksum %.3f]\n",
            pair.from, pair.to, o, n / o / 1e6, ref, n / ref / 1e6, o / ref, checksum);
    }
    return 0;
}

BenchCommand reg("reproject", "[--points N] [--runs R]", run_reproject);

}  // namespace
}  // namespace tevo::bench
