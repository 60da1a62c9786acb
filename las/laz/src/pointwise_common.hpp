// The return-number context tables of the pointwise (version 2) item codecs
// and the per-previous-byte models of the pointwise Point10 codecs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "arithmetic_model.hpp"
#include "predictors.hpp"

namespace tevo::laz {

// Context of a (number of returns, return number) pair: well-formed pairs get
// their own slots, odd ones (zero-based numbering, swapped fields) the rest.
inline constexpr uint8_t kNumberReturnMap[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8},  {14, 0, 1, 3, 6, 10, 10, 9},    {13, 1, 2, 4, 7, 11, 11, 10},
    {12, 3, 4, 5, 8, 12, 12, 11},    {11, 6, 7, 8, 9, 13, 13, 12},   {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14}, {8, 9, 10, 11, 12, 13, 14, 15},
};

// Distance between return number and number of returns, the height context.
inline constexpr uint8_t kNumberReturnLevel[8][8] = {
    {0, 1, 2, 3, 4, 5, 6, 7}, {1, 0, 1, 2, 3, 4, 5, 6}, {2, 1, 0, 1, 2, 3, 4, 5}, {3, 2, 1, 0, 1, 2, 3, 4},
    {4, 3, 2, 1, 0, 1, 2, 3}, {5, 4, 3, 2, 1, 0, 1, 2}, {6, 5, 4, 3, 2, 1, 0, 1}, {7, 6, 5, 4, 3, 2, 1, 0},
};

// One 256-symbol model per value of the previous byte (bit byte,
// classification, user data), each made on first use: most files use a few.
class ModelsByPrevious {
public:
    explicit ModelsByPrevious(bool compress) : compress_(compress) {}
    ArithmeticModel& operator[](uint8_t prev) {
        auto& m = models_[prev];
        if (!m) m = std::make_unique<ArithmeticModel>(256, compress_);
        return *m;
    }
    // Back to the initial statistics, for the models made so far.
    void init() {
        for (auto& m : models_) {
            if (m) m->init();
        }
    }

private:
    bool compress_;
    std::array<std::unique_ptr<ArithmeticModel>, 256> models_;
};

}  // namespace tevo::laz
