// Helpers shared by the pointwise (version 2) item codecs: the streaming
// median of coordinate differences and the return-number context tables.
#pragma once

#include <cstdint>

namespace tevo::laz {

// Median of the last five values added, kept without sorting: the new value
// replaces the oldest side of the window.
class StreamingMedian5 {
public:
    void init() {
        v_[0] = v_[1] = v_[2] = v_[3] = v_[4] = 0;
        high_ = true;
    }
    void add(int32_t v) {
        if (high_) {
            if (v < v_[2]) {
                v_[4] = v_[3];
                v_[3] = v_[2];
                if (v < v_[0]) {
                    v_[2] = v_[1];
                    v_[1] = v_[0];
                    v_[0] = v;
                } else if (v < v_[1]) {
                    v_[2] = v_[1];
                    v_[1] = v;
                } else {
                    v_[2] = v;
                }
            } else {
                if (v < v_[3]) {
                    v_[4] = v_[3];
                    v_[3] = v;
                } else {
                    v_[4] = v;
                }
                high_ = false;
            }
        } else {
            if (v_[2] < v) {
                v_[0] = v_[1];
                v_[1] = v_[2];
                if (v_[4] < v) {
                    v_[2] = v_[3];
                    v_[3] = v_[4];
                    v_[4] = v;
                } else if (v_[3] < v) {
                    v_[2] = v_[3];
                    v_[3] = v;
                } else {
                    v_[2] = v;
                }
            } else {
                if (v_[1] < v) {
                    v_[0] = v_[1];
                    v_[1] = v;
                } else {
                    v_[0] = v;
                }
                high_ = true;
            }
        }
    }
    int32_t get() const { return v_[2]; }

private:
    int32_t v_[5] = {0, 0, 0, 0, 0};
    bool high_ = true;
};

// Context of a (number of returns, return number) pair: well-formed pairs get
// their own slots, odd ones (zero-based numbering, swapped fields) the rest.
inline constexpr uint8_t kNumberReturnMap[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8},   {14, 0, 1, 3, 6, 10, 10, 9},
    {13, 1, 2, 4, 7, 11, 11, 10},     {12, 3, 4, 5, 8, 12, 12, 11},
    {11, 6, 7, 8, 9, 13, 13, 12},     {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14},  {8, 9, 10, 11, 12, 13, 14, 15},
};

// Distance between return number and number of returns, the height context.
inline constexpr uint8_t kNumberReturnLevel[8][8] = {
    {0, 1, 2, 3, 4, 5, 6, 7}, {1, 0, 1, 2, 3, 4, 5, 6}, {2, 1, 0, 1, 2, 3, 4, 5},
    {3, 2, 1, 0, 1, 2, 3, 4}, {4, 3, 2, 1, 0, 1, 2, 3}, {5, 4, 3, 2, 1, 0, 1, 2},
    {6, 5, 4, 3, 2, 1, 0, 1}, {7, 6, 5, 4, 3, 2, 1, 0},
};

inline uint8_t u8_fold(int32_t n) { return static_cast<uint8_t>(n); }

inline int32_t u8_clamp(int32_t n) { return n <= 0 ? 0 : (n >= 255 ? 255 : n); }

}  // namespace tevo::laz
