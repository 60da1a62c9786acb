// GPS time as the GpsTime11 (version 2) and Point14 (version 3) items code it:
// differences of the doubles' bit patterns, predicted as a multiple of the
// last difference, within up to four interleaved time sequences. Version 2
// also has codes for an unchanged time; version 3 codes only changed times
// (the point codec's change mask tells the rest), so its codes sit one lower.
#pragma once

#include <algorithm>
#include <cstdint>

#include "arithmetic_decoder.hpp"
#include "arithmetic_encoder.hpp"
#include "arithmetic_model.hpp"
#include "integer_compressor.hpp"

namespace tevo::laz {

enum class GpsTimeVersion { kPointwise, kLayered };

template <GpsTimeVersion V>
class GpsTimeCoder {
    static constexpr bool kUnchangedCodes = V == GpsTimeVersion::kPointwise;
    static constexpr uint32_t kShift = kUnchangedCodes ? 1 : 0;
    static constexpr int32_t kMulti = 500;
    static constexpr int32_t kMultiMinus = -10;
    // Codes of the multiplier model: 0-500 multiples, 501-510 negative ones,
    // then (version 2) unchanged, a new sequence and 3 switches of sequence.
    static constexpr uint32_t kMultiUnchanged = kMulti - kMultiMinus + 1;
    static constexpr uint32_t kMultiCodeFull = kMulti - kMultiMinus + 1 + kShift;
    static constexpr uint32_t kMultiTotal = kMultiCodeFull + 4;
    // Codes of the model used after a zero difference: (version 2)
    // unchanged, a 32-bit difference, a new sequence and 3 switches.
    static constexpr uint32_t kZeroDiff = kShift;
    static constexpr uint32_t kZeroCodeFull = kShift + 1;

public:
    explicit GpsTimeCoder(bool compress)
        : compress_(compress), m_multi_(kMultiTotal, compress), m_0diff_(kZeroCodeFull + 4, compress), ic_(32, 9) {}

    // Fresh statistics; the first sequence starts at `first`.
    void init(uint64_t first) {
        last_ = 0;
        next_ = 0;
        for (int i = 0; i < 4; ++i) {
            time_[i] = 0;
            diff_[i] = 0;
            extreme_[i] = 0;
        }
        time_[0] = first;
        m_multi_.init();
        m_0diff_.init();
        if (compress_) {
            ic_.init_compressor();
        } else {
            ic_.init_decompressor();
        }
    }

    // The time last coded.
    uint64_t value() const { return time_[last_]; }

    void encode(ArithmeticEncoder& enc, uint64_t t) {
        // At most one switch to another sequence, after which the time fits it.
        for (;;) {
            if constexpr (kUnchangedCodes) {
                if (t == time_[last_]) {
                    if (diff_[last_] == 0) {
                        enc.encode_symbol(m_0diff_, 0);
                    } else {
                        enc.encode_symbol(m_multi_, kMultiUnchanged);
                    }
                    return;
                }
            }
            int32_t d = 0;
            if (fits(t, last_, d)) {
                if (diff_[last_] == 0) {
                    enc.encode_symbol(m_0diff_, kZeroDiff);
                    ic_.compress(enc, 0, d, 0);
                    first_difference(d);
                } else {
                    encode_multiple(enc, d);
                }
                time_[last_] = t;
                return;
            }
            // After a zero difference the codes of another sequence or a new
            // one go through the zero-difference model.
            const bool zero = diff_[last_] == 0;
            ArithmeticModel& m = zero ? m_0diff_ : m_multi_;
            const uint32_t code_full = zero ? kZeroCodeFull : kMultiCodeFull;
            if (const uint32_t i = other_sequence(t)) {
                enc.encode_symbol(m, code_full + i);
                switch_sequence(i);
                continue;
            }
            enc.encode_symbol(m, code_full);
            start_sequence(enc, t);
            return;
        }
    }

    // False when the data asks for more switches of sequence than a valid
    // stream can (corrupt data).
    bool decode(ArithmeticDecoder& dec) {
        for (int hops = 0; hops < 4; ++hops) {
            if (diff_[last_] == 0) {
                const uint32_t sym = dec.decode_symbol(m_0diff_);
                if (kUnchangedCodes && sym == 0) return true;
                if (sym == kZeroDiff) {
                    const int32_t d = ic_.decompress(dec, 0, 0);
                    first_difference(d);
                    advance(d);
                } else if (sym == kZeroCodeFull) {
                    read_sequence(dec);
                } else {
                    switch_sequence(sym - kZeroCodeFull);
                    continue;
                }
                return true;
            }
            const uint32_t sym = dec.decode_symbol(m_multi_);
            if (sym < kMultiUnchanged) {
                advance(decode_multiple(dec, sym));
            } else if (sym == kMultiCodeFull) {
                read_sequence(dec);
            } else if (sym > kMultiCodeFull) {
                switch_sequence(sym - kMultiCodeFull);
                continue;
            }
            // else: unchanged (version 2)
            return true;
        }
        return false;
    }

private:
    // Whether t differs from sequence `seq` by a 32-bit value, and which.
    bool fits(uint64_t t, uint32_t seq, int32_t& d) const {
        const auto d64 = static_cast<int64_t>(t - time_[seq]);
        d = static_cast<int32_t>(d64);
        return d64 == static_cast<int64_t>(d);
    }

    // The first of the other sequences (1-3 ahead) that t fits, or 0.
    uint32_t other_sequence(uint64_t t) const {
        for (uint32_t i = 1; i < 4; ++i) {
            int32_t d = 0;
            if (fits(t, (last_ + i) & 3, d)) return i;
        }
        return 0;
    }

    // To the sequence `ahead` places after the current one.
    void switch_sequence(uint32_t ahead) { last_ = (last_ + ahead) & 3; }

    // The first difference of a sequence becomes its reference.
    void first_difference(int32_t d) {
        diff_[last_] = d;
        extreme_[last_] = 0;
    }

    void advance(int32_t d) { time_[last_] += static_cast<uint64_t>(static_cast<int64_t>(d)); }

    static int32_t high32(uint64_t v) { return static_cast<int32_t>(v >> 32); }

    // Wrapping products, as the format's reference coder computes them.
    static int32_t mul(int32_t a, int32_t b) {
        return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
    }

    // The single-precision ratio of two differences, rounded half away from
    // zero. Version 2 rounds in single precision, version 3 in double; a ratio
    // beyond the 32-bit range becomes INT32_MIN, as on x86.
    static int32_t quantize(float f) {
        if constexpr (kUnchangedCodes) {
            const float r = f >= 0 ? f + 0.5f : f - 0.5f;
            if (!(r > -2147483648.0f && r < 2147483648.0f)) return INT32_MIN;
            return static_cast<int32_t>(r);
        } else {
            const double r = f >= 0 ? static_cast<double>(f) + 0.5 : static_cast<double>(f) - 0.5;
            if (!(r > -2147483649.0 && r < 2147483648.0)) return INT32_MIN;
            return static_cast<int32_t>(r);
        }
    }

    // A multiple far from the last difference counts as extreme; after four
    // in a row the difference becomes the new reference.
    void note_extreme(int32_t d) {
        if (++extreme_[last_] > 3) {
            diff_[last_] = d;
            extreme_[last_] = 0;
        }
    }

    // The multiplier codes (below kMultiUnchanged): 0-500 stand for
    // themselves (500 also for larger ones), 501-510 for -1 to -10 (-10 also
    // for smaller ones).
    static uint32_t multiplier_code(int32_t multi) {
        if (multi >= 0) return static_cast<uint32_t>(std::min(multi, kMulti));
        return static_cast<uint32_t>(kMulti - std::max(multi, kMultiMinus));
    }
    static int32_t multiplier(uint32_t code) {
        return code <= static_cast<uint32_t>(kMulti) ? static_cast<int32_t>(code) : kMulti - static_cast<int32_t>(code);
    }

    // The integer coder's context for a difference predicted as `multi` times
    // the last one.
    static uint32_t multiplier_context(int32_t multi) {
        if (multi == 1) return 1;
        if (multi == 0) return 7;
        if (multi == kMulti) return 4;
        if (multi == kMultiMinus) return 6;
        if (multi > 0) return multi < 10 ? 2 : 3;
        return 5;
    }

    // A difference close to its prediction keeps the reference; one coded
    // with a multiplier at a limit (or zero) counts as extreme.
    void after_multiple(int32_t multi, int32_t d) {
        if (multi == 1) {
            extreme_[last_] = 0;
        } else if (multi == 0 || multi == kMulti || multi == kMultiMinus) {
            note_extreme(d);
        }
    }

    void encode_multiple(ArithmeticEncoder& enc, int32_t d) {
        const int32_t last_diff = diff_[last_];
        const uint32_t code = multiplier_code(quantize(static_cast<float>(d) / static_cast<float>(last_diff)));
        enc.encode_symbol(m_multi_, code);
        const int32_t multi = multiplier(code);
        ic_.compress(enc, mul(multi, last_diff), d, multiplier_context(multi));
        after_multiple(multi, d);
    }

    // The difference coded with multiplier code `sym` (below kMultiUnchanged).
    int32_t decode_multiple(ArithmeticDecoder& dec, uint32_t sym) {
        const int32_t multi = multiplier(sym);
        const int32_t d = ic_.decompress(dec, mul(multi, diff_[last_]), multiplier_context(multi));
        after_multiple(multi, d);
        return d;
    }

    // A time that fits no sequence starts the next one, stored whole.
    void start_sequence(ArithmeticEncoder& enc, uint64_t t) {
        ic_.compress(enc, high32(time_[last_]), high32(t), 8);
        enc.write_int(static_cast<uint32_t>(t));
        begin_next(t);
    }

    void read_sequence(ArithmeticDecoder& dec) {
        const auto high = static_cast<uint32_t>(ic_.decompress(dec, high32(time_[last_]), 8));
        begin_next((uint64_t{high} << 32) | dec.read_int());
    }

    void begin_next(uint64_t t) {
        next_ = (next_ + 1) & 3;
        last_ = next_;
        diff_[last_] = 0;
        extreme_[last_] = 0;
        time_[last_] = t;
    }

    bool compress_;
    uint32_t last_ = 0;  // the sequence last used
    uint32_t next_ = 0;  // the sequence last started
    uint64_t time_[4] = {};
    int32_t diff_[4] = {};
    int32_t extreme_[4] = {};
    ArithmeticModel m_multi_;
    ArithmeticModel m_0diff_;
    IntegerCompressor ic_;
};

}  // namespace tevo::laz
