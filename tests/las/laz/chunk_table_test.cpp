// The chunk table: coding of fixed and variable tables, and damaged tables.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tevo/laz/laz.hpp"

namespace tevo::laz {
namespace {

TEST(ChunkTable, RoundTripsFixedAndVariableTables) {
    std::mt19937_64 rng(5);
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{300}}) {
        std::vector<ChunkTableEntry> variable, fixed;
        uint64_t total = 0;
        for (size_t i = 0; i < n; ++i) {
            variable.push_back({1 + rng() % 100000, 1 + rng() % 4000000});
            fixed.push_back({1000, 10 + rng() % 40000});
            total += 1000;
        }
        if (n) {
            fixed.back().point_count = 17;
            total -= 1000 - 17;
        }
        auto v = read_chunk_table(write_chunk_table(variable, true), true, kVariableChunkSize, 0);
        ASSERT_TRUE(v.has_value()) << v.error();
        EXPECT_EQ(*v, variable);
        // Fixed tables carry no point counts: they come from the chunk size
        // and, for the last chunk, the total.
        const auto fixed_bytes = write_chunk_table(fixed, false);
        auto f = read_chunk_table(fixed_bytes, false, 1000, total);
        ASSERT_TRUE(f.has_value()) << f.error();
        EXPECT_EQ(*f, fixed);
        if (n >= 2) {
            EXPECT_LT(fixed_bytes.size(), write_chunk_table(fixed, true).size());
        }
    }
}

TEST(ChunkTable, DamagedTablesAreErrors) {
    std::vector<ChunkTableEntry> entries = {{10, 1000}, {20, 2000}, {5, 300}};
    const auto good = write_chunk_table(entries, true);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    auto wrong_version = good;
    wrong_version[0] = 1;
    auto huge_count = good;
    huge_count[4] = huge_count[5] = huge_count[6] = huge_count[7] = 0xFF;
    const Case cases[] = {
        {"empty", {}},
        {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 6)},
        {"entries cut", std::vector<uint8_t>(good.begin(), good.begin() + 9)},
        {"version 1", wrong_version},
        {"4 billion chunks", huge_count},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(read_chunk_table(c.bytes, true, kVariableChunkSize, 0).has_value()) << c.what;
    }
    // More chunks than the caller says the file can hold: refused before
    // anything is allocated for them.
    EXPECT_TRUE(read_chunk_table(good, true, kVariableChunkSize, 0, 3).has_value());
    EXPECT_FALSE(read_chunk_table(good, true, kVariableChunkSize, 0, 2).has_value());
}

}  // namespace
}  // namespace tevo::laz
