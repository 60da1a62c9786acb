// tevo-bench gen: writes the synthetic utility corridor (see scene/scene.hpp).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "registry.hpp"
#include "scene/scene.hpp"

namespace tevo::bench {
namespace {

// Accepts a nonempty decimal number with no trailing characters.
bool parse_u64(const std::string& s, uint64_t& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    // The sign test is needed because strtoull turns "-5" into a huge unsigned value instead of
    // failing.
    if (*end != '\0' || s[0] == '-') return false;
    out = v;
    return true;
}

int run_gen(const std::vector<std::string>& args) {
    scene::SceneOptions opt;
    std::string out, model;
    bool have_points = false;
    // Arguments come in flag and value pairs, and a flag at the end with no value is a usage error
    // with status 2.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "gen: %s needs a value\n", a.c_str());
            return 2;
        }
        const std::string& v = args[++i];
        uint64_t n = 0;
        // A branch is taken only when both the flag and its value are valid, so "--format 11"
        // falls through to the bad-argument error rather than being ignored.
        if (a == "--points" && parse_u64(v, n)) {
            opt.points = n;
            have_points = true;
        } else if (a == "--format" && parse_u64(v, n) && n <= 10) {
            opt.format = static_cast<uint8_t>(n);
        } else if (a == "--seed" && parse_u64(v, n)) {
            opt.seed = n;
        } else if (a == "--epsg" && parse_u64(v, n) && n <= 65535) {
            // The bound keeps the code within uint16_t before the cast.
            opt.epsg = static_cast<uint16_t>(n);
        } else if (a == "--out") {
            out = v;
        } else if (a == "--model") {
            model = v;
        } else {
            std::fprintf(stderr, "gen: bad argument %s %s\n", a.c_str(), v.c_str());
            return 2;
        }
    }
    // Format, seed and EPSG keep the SceneOptions defaults when not given, and an absent model is
    // passed on as an empty string.
    if (!have_points || out.empty()) {
        std::fprintf(stderr, "gen: --points and --out are required\n");
        return 2;
    }
    if (auto s = scene::generate(opt, out, model); !s) {
        std::fprintf(stderr, "gen: %s\n", s.error().c_str());
        return 1;
    }
    // The count printed is the one requested with --points.
    std::printf("wrote %llu points of format %u to %s\n", static_cast<unsigned long long>(opt.points),
                unsigned(opt.format), out.c_str());
    return 0;
}

const BenchCommand kGen("gen", "--points N --format F --out FILE [--seed S] [--epsg CODE] [--model MODEL.json]",
                        run_gen);

}  // namespace
}  // namespace tevo::bench
