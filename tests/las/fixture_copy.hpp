// Helpers of the fixture tests: copying a file through our reader and writer,
// listing fixtures, and running the oracle on many pairs at once.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "support/oracle.hpp"
#include "tevo/las/reader.hpp"
#include "tevo/las/writer.hpp"

namespace tevo::las::fixture_testing {

using ::tevo::testing::fixture;
using ::tevo::testing::run_oracle;
using ::tevo::testing::scratch_dir;
namespace fs = std::filesystem;

// Copies record by record through the Point model; returns the number of points.
inline uint64_t copy_points(const std::string& in, const std::string& out, Header* header_out = nullptr,
                            bool to_extended = false) {
    auto r = Reader::open(in);
    EXPECT_TRUE(r) << r.error();
    if (!r) return 0;
    Header h = r->header();
    if (to_extended) {
        const uint8_t legacy = h.point_format.to_u8().value();
        const uint16_t extra = h.point_format.extra_bytes;
        h.point_format = Format::for_number(legacy == 1 ? 6 : 7);
        h.point_format.extra_bytes = extra;
        h.version = {1, 4};
    }
    auto w = Writer::create(out, h);
    EXPECT_TRUE(w) << w.error();
    if (!w) return 0;
    Point p;
    uint64_t n = 0;
    for (ReadStatus st; (st = r->read_into(p)) != ReadStatus::End;) {
        EXPECT_EQ(st, ReadStatus::Point) << r->error();
        if (to_extended) legacy_to_extended(p);
        auto s = w->write_point(p);
        EXPECT_TRUE(s) << s.error();
        ++n;
    }
    auto s = w->close();
    EXPECT_TRUE(s) << s.error();
    if (header_out) *header_out = h;
    return n;
}

inline std::vector<std::string> fixtures_with(const std::string& ext, const std::vector<std::string>& leave_out) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(fixture(""))) {
        if (e.path().extension() != ext) continue;
        if (std::find(leave_out.begin(), leave_out.end(), e.path().filename()) != leave_out.end()) continue;
        out.push_back(fs::relative(e.path(), fixture("")).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// compare.mjs on each pair, several at once: each run is a node process.
inline std::vector<::tevo::testing::OracleRun> compare_all(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::future<::tevo::testing::OracleRun>> runs;
    for (const auto& [a, b] : pairs)
        runs.push_back(std::async(std::launch::async, [a, b] {
            return run_oracle("compare.mjs", {"--with-scan-angle", a, b});
        }));
    std::vector<::tevo::testing::OracleRun> out;
    for (auto& r : runs) out.push_back(r.get());
    return out;
}

// Point formats whose LAZ form the oracle cannot decode (wave packets).
inline bool oracle_decodes_laz(const Header& h) { return !h.point_format.has_waveform; }

}  // namespace tevo::las::fixture_testing
