// Subcommand registry of tevo-bench. A subcommand file defines its entry and
// registers it with a static BenchCommand object.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tevo::bench {

using CommandFn = std::function<int(const std::vector<std::string>& args)>;

struct CommandInfo {
    std::string usage;
    CommandFn run;
};

std::map<std::string, CommandInfo>& commands();

struct BenchCommand {
    BenchCommand(const std::string& name, const std::string& usage, CommandFn fn) {
        commands()[name] = CommandInfo{usage, std::move(fn)};
    }
};

}  // namespace tevo::bench
