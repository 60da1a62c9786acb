#include "gpstime11.hpp"

#include "tevo/common/bytes.hpp"

namespace tevo::laz {

namespace {

constexpr int32_t kMulti = 500;
constexpr int32_t kMultiMinus = -10;
constexpr uint32_t kMultiUnchanged = kMulti - kMultiMinus + 1;
constexpr uint32_t kMultiCodeFull = kMulti - kMultiMinus + 2;
constexpr uint32_t kMultiTotal = kMulti - kMultiMinus + 6;

// Integer products and sums wrap as the format's reference coder does.
int32_t mul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
int64_t add64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t sub64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
bool fits32(int64_t v) { return v == static_cast<int64_t>(static_cast<int32_t>(v)); }
int32_t high32(int64_t v) { return static_cast<int32_t>(static_cast<uint64_t>(v) >> 32); }

int32_t quantize(float f) {
    return f >= 0 ? static_cast<int32_t>(f + 0.5f) : static_cast<int32_t>(f - 0.5f);
}

}  // namespace

GpsTime11State::GpsTime11State(bool compress)
    : compress_(compress),
      m_gpstime_multi_(kMultiTotal, compress),
      m_gpstime_0diff_(6, compress),
      ic_gpstime_(32, 9) {}

void GpsTime11State::reset(const uint8_t* item) {
    last_ = 0;
    next_ = 0;
    for (int i = 0; i < 4; ++i) {
        last_gpstime_diff_[i] = 0;
        multi_extreme_counter_[i] = 0;
        last_gpstime_[i] = 0;
    }
    m_gpstime_multi_.init();
    m_gpstime_0diff_.init();
    if (compress_) {
        ic_gpstime_.init_compressor();
    } else {
        ic_gpstime_.init_decompressor();
    }
    last_gpstime_[0] = bytes::load<int64_t>(item);
}

void GpsTime11Compressor::compress(ArithmeticEncoder& enc, const uint8_t* item) {
    const int64_t this_time = bytes::load<int64_t>(item);
    // At most one switch to another sequence, after which the time fits it.
    for (;;) {
        if (last_gpstime_diff_[last_] == 0) {
            if (this_time == last_gpstime_[last_]) {
                enc.encode_symbol(m_gpstime_0diff_, 0);
                return;
            }
            const int64_t diff64 = sub64(this_time, last_gpstime_[last_]);
            if (fits32(diff64)) {
                const auto diff = static_cast<int32_t>(diff64);
                enc.encode_symbol(m_gpstime_0diff_, 1);
                ic_gpstime_.compress(enc, 0, diff, 0);
                last_gpstime_diff_[last_] = diff;
                multi_extreme_counter_[last_] = 0;
                last_gpstime_[last_] = this_time;
                return;
            }
            bool switched = false;
            for (uint32_t i = 1; i < 4; ++i) {
                if (fits32(sub64(this_time, last_gpstime_[(last_ + i) & 3]))) {
                    enc.encode_symbol(m_gpstime_0diff_, i + 2);
                    last_ = (last_ + i) & 3;
                    switched = true;
                    break;
                }
            }
            if (switched) continue;
            enc.encode_symbol(m_gpstime_0diff_, 2);
            ic_gpstime_.compress(enc, high32(last_gpstime_[last_]), high32(this_time), 8);
            enc.write_int(static_cast<uint32_t>(static_cast<uint64_t>(this_time)));
            next_ = (next_ + 1) & 3;
            last_ = next_;
            last_gpstime_diff_[last_] = 0;
            multi_extreme_counter_[last_] = 0;
            last_gpstime_[last_] = this_time;
            return;
        }

        if (this_time == last_gpstime_[last_]) {
            enc.encode_symbol(m_gpstime_multi_, kMultiUnchanged);
            return;
        }
        const int64_t diff64 = sub64(this_time, last_gpstime_[last_]);
        if (fits32(diff64)) {
            const auto diff = static_cast<int32_t>(diff64);
            const int32_t last_diff = last_gpstime_diff_[last_];
            const float multi_f = static_cast<float>(diff) / static_cast<float>(last_diff);
            const int32_t multi = quantize(multi_f);
            if (multi == 1) {
                enc.encode_symbol(m_gpstime_multi_, 1);
                ic_gpstime_.compress(enc, last_diff, diff, 1);
                multi_extreme_counter_[last_] = 0;
            } else if (multi > 0) {
                if (multi < kMulti) {
                    enc.encode_symbol(m_gpstime_multi_, static_cast<uint32_t>(multi));
                    ic_gpstime_.compress(enc, mul(multi, last_diff), diff, multi < 10 ? 2 : 3);
                } else {
                    enc.encode_symbol(m_gpstime_multi_, kMulti);
                    ic_gpstime_.compress(enc, mul(kMulti, last_diff), diff, 4);
                    if (++multi_extreme_counter_[last_] > 3) {
                        last_gpstime_diff_[last_] = diff;
                        multi_extreme_counter_[last_] = 0;
                    }
                }
            } else if (multi < 0) {
                if (multi > kMultiMinus) {
                    enc.encode_symbol(m_gpstime_multi_, static_cast<uint32_t>(kMulti - multi));
                    ic_gpstime_.compress(enc, mul(multi, last_diff), diff, 5);
                } else {
                    enc.encode_symbol(m_gpstime_multi_, static_cast<uint32_t>(kMulti - kMultiMinus));
                    ic_gpstime_.compress(enc, mul(kMultiMinus, last_diff), diff, 6);
                    if (++multi_extreme_counter_[last_] > 3) {
                        last_gpstime_diff_[last_] = diff;
                        multi_extreme_counter_[last_] = 0;
                    }
                }
            } else {
                enc.encode_symbol(m_gpstime_multi_, 0);
                ic_gpstime_.compress(enc, 0, diff, 7);
                if (++multi_extreme_counter_[last_] > 3) {
                    last_gpstime_diff_[last_] = diff;
                    multi_extreme_counter_[last_] = 0;
                }
            }
            last_gpstime_[last_] = this_time;
            return;
        }
        bool switched = false;
        for (uint32_t i = 1; i < 4; ++i) {
            if (fits32(sub64(this_time, last_gpstime_[(last_ + i) & 3]))) {
                enc.encode_symbol(m_gpstime_multi_, kMultiCodeFull + i);
                last_ = (last_ + i) & 3;
                switched = true;
                break;
            }
        }
        if (switched) continue;
        enc.encode_symbol(m_gpstime_multi_, kMultiCodeFull);
        ic_gpstime_.compress(enc, high32(last_gpstime_[last_]), high32(this_time), 8);
        enc.write_int(static_cast<uint32_t>(static_cast<uint64_t>(this_time)));
        next_ = (next_ + 1) & 3;
        last_ = next_;
        last_gpstime_diff_[last_] = 0;
        multi_extreme_counter_[last_] = 0;
        last_gpstime_[last_] = this_time;
        return;
    }
}

void GpsTime11Decompressor::decompress(ArithmeticDecoder& dec, uint8_t* item) {
    // A valid stream switches sequence at most once per value; a corrupt one
    // could ask for switches forever, so the number of rounds is bounded.
    for (int round = 0; round < 4; ++round) {
        if (last_gpstime_diff_[last_] == 0) {
            const uint32_t multi = dec.decode_symbol(m_gpstime_0diff_);
            if (multi == 1) {
                last_gpstime_diff_[last_] = ic_gpstime_.decompress(dec, 0, 0);
                last_gpstime_[last_] = add64(last_gpstime_[last_], last_gpstime_diff_[last_]);
                multi_extreme_counter_[last_] = 0;
            } else if (multi == 2) {
                next_ = (next_ + 1) & 3;
                const auto high = static_cast<uint32_t>(ic_gpstime_.decompress(dec, high32(last_gpstime_[last_]), 8));
                const uint32_t low = dec.read_int();
                last_gpstime_[next_] = static_cast<int64_t>((uint64_t{high} << 32) | low);
                last_ = next_;
                last_gpstime_diff_[last_] = 0;
                multi_extreme_counter_[last_] = 0;
            } else if (multi > 2) {
                last_ = (last_ + multi - 2) & 3;
                continue;
            }
            break;
        }
        const uint32_t multi = dec.decode_symbol(m_gpstime_multi_);
        if (multi == 1) {
            last_gpstime_[last_] =
                add64(last_gpstime_[last_], ic_gpstime_.decompress(dec, last_gpstime_diff_[last_], 1));
            multi_extreme_counter_[last_] = 0;
        } else if (multi < kMultiUnchanged) {
            int32_t diff;
            const int32_t last_diff = last_gpstime_diff_[last_];
            if (multi == 0) {
                diff = ic_gpstime_.decompress(dec, 0, 7);
                if (++multi_extreme_counter_[last_] > 3) {
                    last_gpstime_diff_[last_] = diff;
                    multi_extreme_counter_[last_] = 0;
                }
            } else if (multi < static_cast<uint32_t>(kMulti)) {
                diff = ic_gpstime_.decompress(dec, mul(static_cast<int32_t>(multi), last_diff), multi < 10 ? 2 : 3);
            } else if (multi == static_cast<uint32_t>(kMulti)) {
                diff = ic_gpstime_.decompress(dec, mul(kMulti, last_diff), 4);
                if (++multi_extreme_counter_[last_] > 3) {
                    last_gpstime_diff_[last_] = diff;
                    multi_extreme_counter_[last_] = 0;
                }
            } else {
                const int32_t m = kMulti - static_cast<int32_t>(multi);
                if (m > kMultiMinus) {
                    diff = ic_gpstime_.decompress(dec, mul(m, last_diff), 5);
                } else {
                    diff = ic_gpstime_.decompress(dec, mul(kMultiMinus, last_diff), 6);
                    if (++multi_extreme_counter_[last_] > 3) {
                        last_gpstime_diff_[last_] = diff;
                        multi_extreme_counter_[last_] = 0;
                    }
                }
            }
            last_gpstime_[last_] = add64(last_gpstime_[last_], diff);
        } else if (multi == kMultiCodeFull) {
            next_ = (next_ + 1) & 3;
            const auto high = static_cast<uint32_t>(ic_gpstime_.decompress(dec, high32(last_gpstime_[last_]), 8));
            const uint32_t low = dec.read_int();
            last_gpstime_[next_] = static_cast<int64_t>((uint64_t{high} << 32) | low);
            last_ = next_;
            last_gpstime_diff_[last_] = 0;
            multi_extreme_counter_[last_] = 0;
        } else if (multi > kMultiCodeFull) {
            last_ = (last_ + multi - kMultiCodeFull) & 3;
            continue;
        }
        break;
    }
    bytes::store<int64_t>(item, last_gpstime_[last_]);
}

}  // namespace tevo::laz
