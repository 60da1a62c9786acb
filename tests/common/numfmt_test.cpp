/*
 * Checks three ways of printing a double: shortest, which writes positional digits that read back
 * to the same value; fixed, with a set count of decimals; and debug, which keeps a fractional part
 * on whole numbers and turns to exponent form only at the far ends of the range.
 */
#include "tevo/common/numfmt.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace tevo::numfmt;

namespace {
// Across all three functions a NaN prints as NaN and infinity as inf, with a sign only when it is
// negative.
const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(NumFmt, ShortestIsPositionalAndRoundTrips) {
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {1e15, "1000000000000000"},
        {0.01, "0.01"},
        {1, "1"},
        {0, "0"},
        {-0.0, "-0"},
        {30000000000, "30000000000"},
        {1e16, "10000000000000000"},
        {1.5e-7, "0.00000015"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-2.5, "-2.5"},
        {kNan, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {123456.789, "123456.789"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortest(c.v), c.want) << c.want;
    // 0.1f widened to a double is not the double 0.1, so a result of "0.1" shows that the float's
    // own shortest digits are used.
    EXPECT_EQ(shortest(0.1f), "0.1");
}

TEST(NumFmt, FixedHasExactlyNDecimals) {
    struct Case {
        double v;
        int n;
        const char* want;
    } cases[] = {
        {1.0, 2, "1.00"},     {2.345, 1, "2.3"},      {1024.5, 0, "1024"},
        {-0.004, 2, "-0.00"}, {12.3456, 3, "12.346"}, {kNan, 2, "NaN"},
    };
    // 1024.5 at zero decimals gives 1024, a tie that goes to the even neighbour, and -0.004 keeps
    // its minus sign after it rounds to zero.
    for (const auto& c : cases) EXPECT_EQ(fixed(c.v, c.n), c.want) << c.want;
}

TEST(NumFmt, DebugKeepsAFractionAndSwitchesToExponentAtTheEdges) {
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {5.0, "5.0"},           {0.25, "0.25"},     {0, "0.0"},
        {-0.0, "-0.0"},         {1e16, "1e16"},     {9999999999999998, "9999999999999998.0"},
        {1e-5, "1e-5"},         {1.5e-5, "1.5e-5"}, {0.0001, "0.0001"},
        {-1.25e20, "-1.25e20"}, {12.0, "12.0"},     {kInf, "inf"},
        {kNan, "NaN"},
    };
    // The edges sit at 1e16 and below 1e-4: 9999999999999998 still prints positionally with ".0",
    // while 1e-5 and 1.5e-5 go to exponent form and 0.0001 does not.
    for (const auto& c : cases) EXPECT_EQ(debug(c.v), c.want) << c.want;
}
