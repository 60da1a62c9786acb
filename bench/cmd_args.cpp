// tevo-bench args-decode [--rounds N]
//   Decodes arguments of 1,000, 10,000 and 100,000 keys as the window does
//   (app::parse_args_text) and prints the median time per key of each size
//   and the ratio of the largest to the smallest; a flat ratio is linear
//   decoding. In the same run and rounds it times the JSON library's own
//   parse into an insertion-ordered object (how the arguments were decoded
//   before; at 100,000 keys once only, it takes seconds) and into a sorted
//   one (the reference).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "registry.hpp"
#include "stats.hpp"
#include "tevo/app/args.hpp"

namespace tevo::bench {
namespace {

std::string keys_text(int keys) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + "\"code\":4326}";
}

// CPU time of the calling thread: on a shared machine the wall clock also
// counts the waits for a core.
template <class F>
double seconds(F&& f) {
    const double start = thread_cpu_seconds();
    f();
    return thread_cpu_seconds() - start;
}

int run_args_decode(const std::vector<std::string>& args) {
    int rounds = 9;
    for (size_t i = 0; i + 1 < args.size(); i += 2)
        if (args[i] == "--rounds") rounds = std::max(1, std::stoi(args[i + 1]));
    const int sizes[] = {1'000, 10'000, 100'000};
    std::printf("median of %d alternating rounds, thread CPU ns per key\n", rounds);
    std::printf("%8s %12s %14s %12s\n", "keys", "decode", "ordered parse", "sorted parse");
    std::vector<double> per_key;
    for (int keys : sizes) {
        const std::string text = keys_text(keys);
        std::vector<double> ours, ordered, sorted;
        for (int r = 0; r < rounds; ++r) {
            ours.push_back(seconds([&] {
                auto parsed = app::parse_args_text("validate_epsg", text);
                if (!parsed || parsed->size() != static_cast<size_t>(keys) + 1) std::abort();
            }));
            if (keys < 100'000 || r == 0)
                ordered.push_back(seconds([&] {
                    if (app::Json::parse(text).size() != static_cast<size_t>(keys) + 1) std::abort();
                }));
            sorted.push_back(seconds([&] {
                if (nlohmann::json::parse(text).size() != static_cast<size_t>(keys) + 1) std::abort();
            }));
        }
        const double ns = 1e9 / keys;
        per_key.push_back(median(ours) * ns);
        std::printf("%8d %12.1f %14.1f %12.1f\n", keys, median(ours) * ns, median(ordered) * ns, median(sorted) * ns);
    }
    std::printf("decode time per key, 100,000 keys against 1,000: %.2f\n", per_key.back() / per_key.front());
    return 0;
}

const BenchCommand kArgsDecode("args-decode", "[--rounds N]", run_args_decode);

}  // namespace
}  // namespace tevo::bench
