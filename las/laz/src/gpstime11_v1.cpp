#include "gpstime11_v1.hpp"

#include "tevo/common/bytes.hpp"

namespace tevo::laz {

namespace {

// Codes of the multiplier model: multiples 0-509 (509 for anything larger,
// 0 for anything below one), a time stored whole, an unchanged time.
constexpr uint32_t kMultiSymbols = 512;
constexpr uint32_t kMultiMax = kMultiSymbols - 3;
constexpr uint32_t kMultiFar = kMultiSymbols - 2;
constexpr uint32_t kMultiUnchanged = kMultiSymbols - 1;
// Codes of the model used while the last difference is zero.
constexpr uint32_t kZeroUnchanged = 0, kZeroDiff = 1, kZeroFar = 2;

// Wrapping product, as the format's reference coder computes it.
int32_t mul(uint32_t a, int32_t b) { return static_cast<int32_t>(a * static_cast<uint32_t>(b)); }

int32_t prediction(uint32_t multi, int32_t last_diff) { return multi == 0 ? last_diff / 4 : mul(multi, last_diff); }

uint32_t context(uint32_t multi) { return multi == 1 ? 1 : multi == 0 ? 2 : multi < 10 ? 3 : multi < 50 ? 4 : 5; }

// The single-precision ratio, rounded by truncating ratio + 0.5 and clamped
// to the codes; a ratio beyond the 32-bit range counts as 0, as on x86.
uint32_t multiplier(int32_t diff, int32_t last_diff) {
    const float f = static_cast<float>(diff) / static_cast<float>(last_diff) + 0.5f;
    if (!(f > -2147483648.0f && f < 2147483648.0f)) return 0;
    const auto m = static_cast<int32_t>(f);
    return m <= 0 ? 0 : (m >= static_cast<int32_t>(kMultiMax) ? kMultiMax : static_cast<uint32_t>(m));
}

}  // namespace

GpsTime11v1State::GpsTime11v1State(bool compress)
    : compress_(compress), m_multi_(kMultiSymbols, compress), m_0diff_(3, compress), ic_(32, 6) {}

void GpsTime11v1State::reset(const uint8_t* item) {
    last_diff_ = 0;
    extreme_count_ = 0;
    m_multi_.init();
    m_0diff_.init();
    ic_.init(compress_);
    last_time_ = bytes::load<uint64_t>(item);
}

void GpsTime11v1State::after_multiple(uint32_t multi, int32_t diff) {
    if (multi == 1) {
        last_diff_ = diff;
        extreme_count_ = 0;
    } else if (multi == 0 || multi == kMultiMax) {
        // Four far-off multiples in a row make the difference the new reference.
        if (++extreme_count_ > 3) {
            last_diff_ = diff;
            extreme_count_ = 0;
        }
    }
    last_time_ += static_cast<uint64_t>(static_cast<int64_t>(diff));
}

void GpsTime11v1Compressor::compress(ArithmeticEncoder& enc, const uint8_t* item) {
    const auto time = bytes::load<uint64_t>(item);
    const bool zero = last_diff_ == 0;
    if (time == last_time_) {
        enc.encode_symbol(zero ? m_0diff_ : m_multi_, zero ? kZeroUnchanged : kMultiUnchanged);
        return;
    }
    const auto diff64 = static_cast<int64_t>(time - last_time_);
    const auto diff = static_cast<int32_t>(diff64);
    if (diff64 != diff) {
        enc.encode_symbol(zero ? m_0diff_ : m_multi_, zero ? kZeroFar : kMultiFar);
        enc.write_int64(time);
        last_time_ = time;
    } else if (zero) {
        enc.encode_symbol(m_0diff_, kZeroDiff);
        ic_.compress(enc, 0, diff, 0);
        last_diff_ = diff;
        last_time_ = time;
    } else {
        const uint32_t multi = multiplier(diff, last_diff_);
        enc.encode_symbol(m_multi_, multi);
        ic_.compress(enc, prediction(multi, last_diff_), diff, context(multi));
        after_multiple(multi, diff);
    }
}

void GpsTime11v1Decompressor::decompress(ArithmeticDecoder& dec, uint8_t* item) {
    if (last_diff_ == 0) {
        const uint32_t sym = dec.decode_symbol(m_0diff_);
        if (sym == kZeroDiff) {
            last_diff_ = ic_.decompress(dec, 0, 0);
            last_time_ += static_cast<uint64_t>(static_cast<int64_t>(last_diff_));
        } else if (sym == kZeroFar) {
            last_time_ = dec.read_int64();
        }
    } else {
        const uint32_t multi = dec.decode_symbol(m_multi_);
        if (multi < kMultiFar) {
            after_multiple(multi, ic_.decompress(dec, prediction(multi, last_diff_), context(multi)));
        } else if (multi == kMultiFar) {
            last_time_ = dec.read_int64();
        }
    }
    bytes::store<uint64_t>(item, last_time_);
}

}  // namespace tevo::laz
