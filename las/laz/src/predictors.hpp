// Predictor helpers shared by the pointwise and the layered item codecs: the
// streaming median of coordinate differences and byte arithmetic that wraps
// or clamps as the format defines it.
#pragma once

#include <cstdint>

namespace tevo::laz {

// Median of the last five values added, kept sorted: a new value replaces
// the largest and the smallest value in turn (when it lands on the side just
// trimmed, the same side goes again). Computed with minima and maxima rather
// than branches: coordinate differences are as good as random, and a
// mispredicted branch per comparison cost more than the whole update.
class StreamingMedian5 {
public:
    void init() {
        v_[0] = v_[1] = v_[2] = v_[3] = v_[4] = 0;
        high_ = true;
    }
    void add(int32_t v) {
        // The four values that stay, in order: without the largest when
        // `high_`, else without the smallest (selected by a mask).
        const int32_t high = -static_cast<int32_t>(high_);
        const int32_t a0 = (v_[0] & high) | (v_[1] & ~high);
        const int32_t a1 = (v_[1] & high) | (v_[2] & ~high);
        const int32_t a2 = (v_[2] & high) | (v_[3] & ~high);
        const int32_t a3 = (v_[3] & high) | (v_[4] & ~high);
        high_ = (v < v_[2]) | (!high_ & (v == v_[2]));
        v_[0] = min(a0, v);
        v_[1] = max(a0, min(a1, v));
        v_[2] = max(a1, min(a2, v));
        v_[3] = max(a2, min(a3, v));
        v_[4] = max(a3, v);
    }
    int32_t get() const { return v_[2]; }

private:
    // By arithmetic: compilers turn std::min into branches here.
    static int32_t min(int32_t a, int32_t b) {
        const int64_t d = int64_t{a} - b;
        return static_cast<int32_t>(b + (d & (d >> 63)));
    }
    static int32_t max(int32_t a, int32_t b) {
        const int64_t d = int64_t{a} - b;
        return static_cast<int32_t>(a - (d & (d >> 63)));
    }

    int32_t v_[5] = {0, 0, 0, 0, 0};
    bool high_ = true;
};

inline uint8_t u8_fold(int32_t n) { return static_cast<uint8_t>(n); }

// Coordinate differences and sums wrap around, as the format's reference
// coder computes them.
inline int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int32_t u8_clamp(int32_t n) { return n <= 0 ? 0 : (n >= 255 ? 255 : n); }

}  // namespace tevo::laz
