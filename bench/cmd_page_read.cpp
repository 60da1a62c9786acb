// tevo-bench page-read FILE [--parallel N] [--reference]
//   Answers the page's fs.read_file of FILE as the shell's plugin does (the
//   read waits for its place, its answer text is written while it holds it),
//   N reads at once, and prints the process's peak resident memory above
//   where it started, as a multiple of the file, and the seconds it took.
//   --reference answers the way the plugin once did, one JSON value per byte
//   then written out, every read at once: the figure to compare against, in
//   the same script (bench/page_read_bench.sh).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "registry.hpp"
#include "stats.hpp"
#include "tevo/shell/answer.hpp"
#include "tevo/shell/fs_plugin.hpp"

namespace tevo::bench {
namespace {

uint64_t status_bytes(const char* key) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(key) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(prefix)) return std::stoull(line.substr(prefix.size())) * 1024;
    return 0;
}

// One read as the plugin once answered it; the size of its text.
size_t reference_read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    app::Json bytes = app::Json::array();
    for (unsigned char c : data) bytes.push_back(c);
    return bytes.dump().size();
}

size_t plugin_read(const std::string& path) {
    shell::ResourceTable table;
    size_t size = 0;
    shell::serve_fs_command("read_file", app::Json{{"path", path}}, table, [&](app::CommandResult r) {
        if (r) size = shell::answer_text(*r).size();
    });
    return size;
}

int page_read(const std::vector<std::string>& args) {
    std::string path;
    int parallel = 1;
    bool reference = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--parallel" && i + 1 < args.size()) {
            parallel = std::max(1, std::stoi(args[++i]));
        } else if (args[i] == "--reference") {
            reference = true;
        } else {
            path = args[i];
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: tevo-bench page-read FILE [--parallel N] [--reference]\n");
        return 2;
    }
    const double file = static_cast<double>(std::filesystem::file_size(path));
    const uint64_t start = status_bytes("VmRSS");
    const double began = process_cpu_seconds();
    std::vector<size_t> sizes(static_cast<size_t>(parallel));
    std::vector<std::thread> threads;
    for (int i = 0; i < parallel; ++i) {
        threads.emplace_back(
            [&, i] { sizes[static_cast<size_t>(i)] = reference ? reference_read(path) : plugin_read(path); });
    }
    for (auto& t : threads) t.join();
    const double cpu = process_cpu_seconds() - began;
    for (size_t s : sizes) {
        if (s == 0) {
            std::fprintf(stderr, "a read failed\n");
            return 1;
        }
    }
    const double peak = static_cast<double>(status_bytes("VmHWM") - start);
    std::printf(
        "{\"what\":\"page-read\",\"reference\":%s,\"parallel\":%d,\"file_mib\":%.1f,\"peak_mib\":%.1f,"
        "\"peak_per_file\":%.2f,\"cpu_seconds\":%.3f}\n",
        reference ? "true" : "false", parallel, file / (1 << 20), peak / (1 << 20), peak / file, cpu);
    return 0;
}

const BenchCommand kRegister("page-read",
                             "FILE [--parallel N] [--reference]  fs.read_file as the shell answers it: peak memory",
                             page_read);

}  // namespace
}  // namespace tevo::bench
