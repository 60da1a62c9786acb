// Runs the independent oracle (node scripts installed in the build tree) from
// interop tests. Tests skip when the oracle is not installed.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tevo::testing {

struct OracleRun {
    int exit_code = -1;
    std::string out;        // stdout
    std::string err;        // stderr
    nlohmann::json report;  // stdout parsed, null when it is not JSON
};

// Whether the oracle's node_modules are present.
bool oracle_available();
// node <oracle>/<script> args...
OracleRun run_oracle(const std::string& script, const std::vector<std::string>& args);
// The "count-sum-xor" digest the oracle reports for a LAS/LAZ/COPC file
// (digest-las.mjs: points.digest.id), or an empty text on failure.
std::string oracle_digest(const std::string& path);

// ../shared/fixtures/<rel>
std::string fixture(const std::string& rel);
// A fresh directory under the build tree for one test's files.
std::string scratch_dir(const std::string& name);

}  // namespace tevo::testing

#define TEVO_REQUIRE_ORACLE()                                                                                   \
    do {                                                                                                        \
        if (!::tevo::testing::oracle_available()) GTEST_SKIP() << "oracle not installed (run scripts/test.sh)"; \
    } while (0)
