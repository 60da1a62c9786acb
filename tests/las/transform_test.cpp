/*
 * Tests Transform::inverse, which maps a real coordinate to the stored 32-bit integer. Rows with
 * exact results check that halves round away from zero, that both int32 limits are reached and
 * that NaN stores 0. Rows out of range check the exact error text, which names the transform and
 * the rounded quotient.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tevo/las/header.hpp"

namespace tevo::las {
namespace {

TEST(Transform, InverseRoundsHalvesAwayFromZero) {
    struct Row {
        double scale, offset, value;
        int32_t stored;
    };
    // Each row's quotient is (value - offset) / scale; e.g. (99.25 - 100) / 0.5 = -1.5 rounds to
    // -2, and 0.49999999999999994, the largest double below 0.5, must give 0.
    const Row rows[] = {
        {0.01, 0, 10.004, 1000},
        {0.01, 0, 10.015, 1002},  // quotient 1001.5
        {0.01, 0, -10.015, -1002},
        {1, 0, 2.5, 3},
        {1, 0, -2.5, -3},
        {1, 0, 0.49999999999999994, 0},
        {0.5, 0, 0.75, 2},
        {0.5, 100, 99.25, -2},
        {1, 0, 2147483647, 2147483647},
        {1, 0, -2147483648.0, std::numeric_limits<int32_t>::min()},
        {1, 0, std::nan(""), 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        auto v = Transform{r.scale, r.offset}.inverse(r.value);
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(*v, r.stored);
    }
}

TEST(Transform, ValuesOutsideTheStoredRangeNameTransformAndQuotient) {
    struct Row {
        Transform t;
        double value;
        const char* text;
    };
    // The message shows the rounded quotient: (-3e7 + 5.5) / 0.01 = -2999999450, and 2147483647.5
    // rounds to 2147483648, one past the int32 maximum.
    const Row rows[] = {
        {{0.001, 0}, 1e12, "the transform `0.001 * x + 0` cannot be inversely applied to 1000000000000000"},
        {{1, 0}, 2147483647.5, "the transform `1 * x + 0` cannot be inversely applied to 2147483648"},
        {{0.01, -5.5}, -3e7, "the transform `0.01 * x + -5.5` cannot be inversely applied to -2999999450"},
        {{1, 0},
         std::numeric_limits<double>::infinity(),
         "the transform `1 * x + 0` cannot be inversely applied to inf"},
    };
    for (const auto& r : rows) {
        auto v = r.t.inverse(r.value);
        ASSERT_FALSE(v) << *v;
        EXPECT_EQ(v.error(), r.text);
    }
}

}  // namespace
}  // namespace tevo::las
