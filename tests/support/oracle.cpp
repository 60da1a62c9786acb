/*
 * Runs the node oracle scripts and locates test files. run_oracle builds a shell command with
 * every argument single-quoted and sends stderr to a temporary file. It reads stdout to the end,
 * then parses it as JSON. oracle_digest pulls one field from a digest run's report. fixture and
 * scratch_dir build paths under directories fixed at compile time.
 */
#include "support/oracle.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tevo::testing {

namespace {
// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}
}  // namespace

bool oracle_available() { return fs::exists(fs::path(TEVO_ORACLE_DIR) / "node_modules" / "laz-perf"); }

OracleRun run_oracle(const std::string& script, const std::vector<std::string>& args) {
    OracleRun run;
    // The process id and the address of this call's result make the stderr file name distinct
    // between concurrent runs.
    const auto err_path = fs::temp_directory_path() / ("tevo_oracle_err_" + std::to_string(::getpid()) + "_" +
                                                       std::to_string(reinterpret_cast<uintptr_t>(&run)));
    std::string cmd = "node " + quote((fs::path(TEVO_ORACLE_DIR) / script).string());
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " 2>" + quote(err_path.string());
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return run;
    std::array<char, 65536> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) run.out.append(buf.data(), n);
    int status = ::pclose(p);
    // -1 stands for a shell that did not exit normally.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    {
        std::ifstream in(err_path);
        std::stringstream ss;
        ss << in.rdbuf();
        run.err = ss.str();
    }
    fs::remove(err_path);
    // Parsing without exceptions yields a discarded value on bad input, which is turned into null
    // as OracleRun promises.
    run.report = nlohmann::json::parse(run.out, nullptr, false);
    if (run.report.is_discarded()) run.report = nullptr;
    return run;
}

std::string oracle_digest(const std::string& path) {
    auto run = run_oracle("digest-las.mjs", {path});
    // Each level is checked before indexing, so a failed run or an incomplete report gives an
    // empty text.
    if (run.report.is_object() && run.report.contains("points") && run.report["points"].contains("digest") &&
        run.report["points"]["digest"].contains("id"))
        return run.report["points"]["digest"]["id"].get<std::string>();
    return "";
}

std::string fixture(const std::string& rel) { return (fs::path(TEVO_SHARED_DIR) / "fixtures" / rel).string(); }

std::string scratch_dir(const std::string& name) {
    // CTest runs each test case in a process of its own, several at once; a
    // directory per process keeps one case from wiping another's files.
    auto dir = fs::path(TEVO_BINARY_DIR) / "test-scratch" / (name + "-" + std::to_string(::getpid()));
    // Removes what an earlier process with the same id left behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

}  // namespace tevo::testing
