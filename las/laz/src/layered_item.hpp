// Small helpers shared by the layered (LAS 1.4) field codecs. Each of those
// codecs keeps one arithmetic coder per layer, so a reader finds every layer by
// its size; a chunk's first record is stored raw and seeds every codec, and the
// point codec sets the scanner-channel context that the others follow.
#pragma once

#include <cstdint>
#include <vector>

#include "item_codec.hpp"
#include "tevo/common/bytes.hpp"

namespace tevo::laz {

namespace layered {

// Takes `size` bytes of a layer from the chunk; false when fewer remain.
inline bool take_layer(bytes::Cursor& in, uint32_t size, const uint8_t*& data) {
    if (in.remaining() < size) return false;
    data = in.position();
    in.skip(size);
    return true;
}

inline uint8_t clamp_u8(int32_t v) {
    return v <= 0 ? 0 : (v >= 255 ? 255 : static_cast<uint8_t>(v));
}

// Running median of the last five values, kept sorted in place: a new value
// evicts the oldest end alternately from the high and the low side.
class StreamingMedian5 {
public:
    void init() {
        for (auto& v : v_) v = 0;
        high_ = true;
    }
    int32_t get() const { return v_[2]; }
    void add(int32_t x) {
        if (high_) {
            if (x < v_[2]) {
                v_[4] = v_[3];
                v_[3] = v_[2];
                if (x < v_[0]) {
                    v_[2] = v_[1];
                    v_[1] = v_[0];
                    v_[0] = x;
                } else if (x < v_[1]) {
                    v_[2] = v_[1];
                    v_[1] = x;
                } else {
                    v_[2] = x;
                }
            } else {
                if (x < v_[3]) {
                    v_[4] = v_[3];
                    v_[3] = x;
                } else {
                    v_[4] = x;
                }
                high_ = false;
            }
        } else {
            if (v_[2] < x) {
                v_[0] = v_[1];
                v_[1] = v_[2];
                if (v_[4] < x) {
                    v_[2] = v_[3];
                    v_[3] = v_[4];
                    v_[4] = x;
                } else if (v_[3] < x) {
                    v_[2] = v_[3];
                    v_[3] = x;
                } else {
                    v_[2] = x;
                }
            } else {
                if (v_[1] < x) {
                    v_[0] = v_[1];
                    v_[1] = x;
                } else {
                    v_[0] = x;
                }
                high_ = true;
            }
        }
    }

private:
    int32_t v_[5] = {0, 0, 0, 0, 0};
    bool high_ = true;
};

}  // namespace layered
}  // namespace tevo::laz
