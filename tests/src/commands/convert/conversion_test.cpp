// The counted parts of a conversion that need no file: pass intervals,
// bound agreement, the memory estimate.
#include "tevo/convert/conversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tevo::convert {
namespace {

// Each case pins pass_step: totals of 0 and 5000 give the floor of 1000 points, while 150000 gives
// 1500 and 250000 gives 2500, a hundredth of the total.
TEST(PassStep, HundredthOfTheTotalAtLeastAThousand) {
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, 1000}, {5000, 1000}, {100000, 1000}, {150000, 1500}, {250000, 2500}};
    for (const auto& [total, step] : cases) EXPECT_EQ(pass_step(total), step) << total;
}

// The warning starts just past 1024 MB: 23342213 points estimate to no more than that, while one
// point more estimates to 1025 MB and warns. The text shows gigabytes to one decimal, so 1025 MB
// reads 1.0 GB and 1097 MB reads 1.1 GB.
TEST(MemoryWarning, ThresholdAndRounding) {
    const std::pair<uint64_t, std::optional<std::string>> cases[] = {
        {0, std::nullopt},
        {23342213, std::nullopt},  // 1024 MB exactly: no warning
        {23342214, "Large file: ~1.0 GB RAM needed for optimal LOD. Processing..."},
        {25000000, "Large file: ~1.1 GB RAM needed for optimal LOD. Processing..."},
        {100000000, "Large file: ~4.3 GB RAM needed for optimal LOD. Processing..."},
    };
    for (const auto& [total, text] : cases) EXPECT_EQ(memory_warning(total), text) << total;
    EXPECT_EQ(estimated_memory_mb(23342214), 1025u);
    EXPECT_EQ(estimated_memory_mb(25000000), 1097u);
    EXPECT_EQ(estimated_memory_mb(UINT64_MAX), 46ull << 44);  // 2^64 points: no overflow
}

// A scanned maximum may pass the header's by 1e-6 but not by 1e-5. A scan lying inside the header
// box agrees at any distance.
TEST(BoundsAgree, ToleranceAndNaN) {
    las::Header h;
    h.bounds.min = {0, 0, 0};
    h.bounds.max = {10, 10, 10};
    auto scan_with = [](double max_x) {
        BoundsScan s;
        s.count = 1;
        s.min_x = s.min_y = s.min_z = 0;
        s.max_x = max_x;
        s.max_y = s.max_z = 10;
        return s;
    };
    EXPECT_TRUE(bounds_agree(scan_with(10), h));
    EXPECT_TRUE(bounds_agree(scan_with(10 + 1e-6), h));
    EXPECT_TRUE(bounds_agree(scan_with(5), h));  // inside by any margin
    EXPECT_FALSE(bounds_agree(scan_with(10 + 1e-5), h));
    // A NaN header bound must make bounds_agree refuse even a scan that matches the other five
    // bounds exactly.
    h.bounds.max.z = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(bounds_agree(scan_with(10), h));
}

}  // namespace
}  // namespace tevo::convert
