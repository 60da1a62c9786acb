// tevo-bench copc-nodes FILE: how a COPC file's points spread over its nodes,
// level by level (nodes, points, the largest node), and the largest nodes of
// the file, which close compresses each on one thread.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "registry.hpp"
#include "tevo/copc/reader.hpp"

namespace tevo::bench {
namespace {

int run_copc_nodes(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: tevo-bench copc-nodes FILE.copc.laz\n");
        return 2;
    }
    auto reader = copc::CopcReader::open(args[0]);
    if (!reader) {
        std::fprintf(stderr, "copc-nodes: %s\n", copc::describe_copc_error(reader.error()).c_str());
        return 1;
    }
    struct Level {
        uint64_t nodes = 0, points = 0, largest = 0;
    };
    std::map<int32_t, Level> levels;
    std::vector<uint64_t> sizes;
    uint64_t total = 0;
    for (const auto& [key, entry] : reader->hierarchy()) {
        if (entry.point_count <= 0) continue;
        const auto n = static_cast<uint64_t>(entry.point_count);
        Level& l = levels[key.level];
        ++l.nodes;
        l.points += n;
        l.largest = std::max(l.largest, n);
        sizes.push_back(n);
        total += n;
    }
    std::sort(sizes.rbegin(), sizes.rend());
    std::printf("level  nodes  points  largest node (points)\n");
    for (const auto& [level, l] : levels)
        std::printf("%5d  %6llu  %11llu  %9llu\n", level, static_cast<unsigned long long>(l.nodes),
                    static_cast<unsigned long long>(l.points), static_cast<unsigned long long>(l.largest));
    std::printf("nodes %zu, points %llu; the 10 largest:", sizes.size(), static_cast<unsigned long long>(total));
    for (size_t i = 0; i < std::min<size_t>(10, sizes.size()); ++i)
        std::printf(" %llu", static_cast<unsigned long long>(sizes[i]));
    std::printf("\n");
    return 0;
}

const BenchCommand kCopcNodes("copc-nodes", "FILE.copc.laz", run_copc_nodes);

}  // namespace
}  // namespace tevo::bench
