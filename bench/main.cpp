/*
 * Runs one tevo-bench subcommand: the first argument is looked up in the table that BenchCommand
 * objects fill, and the remaining arguments go to the matching entry.
 */
#include <cstdio>

#include "registry.hpp"

namespace tevo::bench {
std::map<std::string, CommandInfo>& commands() {
    // A function-local static is built on first use, so it exists whenever a registration in
    // another file first calls commands().
    static std::map<std::string, CommandInfo> table;
    return table;
}
}  // namespace tevo::bench

int main(int argc, char** argv) {
    auto& table = tevo::bench::commands();
    if (argc < 2 || table.find(argv[1]) == table.end()) {
        std::fprintf(stderr, "usage: tevo-bench COMMAND [ARGS...]\ncommands:\n");
        for (const auto& [name, info] : table) std::fprintf(stderr, "  %s %s\n", name.c_str(), info.usage.c_str());
        return 2;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    return table[argv[1]].run(args);
}
