// Codes an integer as a correction to a prediction: the correction's bit
// length k goes through a per-context symbol model, its low bits through a
// model per k (the bits above `bits_high` raw).
#pragma once

#include <climits>
#include <cstdint>
#include <vector>

#include "arithmetic_decoder.hpp"
#include "arithmetic_encoder.hpp"
#include "arithmetic_model.hpp"

namespace tevo::laz {

class IntegerCompressor {
public:
    // `bits`: width of the coded values (wrapping); `range` overrides it with
    // an explicit range of corrections.
    explicit IntegerCompressor(uint32_t bits = 16, uint32_t contexts = 1, uint32_t bits_high = 8, uint32_t range = 0)
        : contexts_(contexts), bits_high_(bits_high) {
        if (range) {
            corr_bits_ = 0;
            corr_range_ = range;
            while (range) {
                range >>= 1;
                ++corr_bits_;
            }
            if (corr_range_ == (1u << (corr_bits_ - 1))) --corr_bits_;
            corr_min_ = -static_cast<int32_t>(corr_range_ / 2);
            corr_max_ = static_cast<int32_t>(static_cast<uint32_t>(corr_min_) + corr_range_ - 1);
        } else if (bits && bits < 32) {
            corr_bits_ = bits;
            corr_range_ = 1u << bits;
            corr_min_ = -static_cast<int32_t>(corr_range_ / 2);
            corr_max_ = static_cast<int32_t>(static_cast<uint32_t>(corr_min_) + corr_range_ - 1);
        } else {
            corr_bits_ = 32;
            corr_range_ = 0;
            corr_min_ = INT32_MIN;
            corr_max_ = INT32_MAX;
        }
    }

    // (Re)creates the models for coding; also the per-chunk reset.
    void init_compressor() { make_models(true); }
    void init_decompressor() { make_models(false); }
    void init(bool compress) { make_models(compress); }

    void compress(ArithmeticEncoder& enc, int32_t pred, int32_t real, uint32_t context = 0) {
        // Corrections wrap within the value width, computed without signed overflow.
        const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(real) - static_cast<uint32_t>(pred));
        const uint32_t below = 0u - uint32_t{diff < corr_min_};
        const uint32_t above = 0u - uint32_t{diff > corr_max_};
        const auto corr =
            static_cast<int32_t>(static_cast<uint32_t>(diff) + (corr_range_ & below) - (corr_range_ & above));
        write_corrector(enc, corr, m_bits_[context]);
    }

    int32_t decompress(ArithmeticDecoder& dec, int32_t pred, uint32_t context = 0) {
        int32_t real = static_cast<int32_t>(static_cast<uint32_t>(pred) +
                                            static_cast<uint32_t>(read_corrector(dec, m_bits_[context])));
        if (real < 0) {
            real = static_cast<int32_t>(static_cast<uint32_t>(real) + corr_range_);
        } else if (static_cast<uint32_t>(real) >= corr_range_) {
            real = static_cast<int32_t>(static_cast<uint32_t>(real) - corr_range_);
        }
        return real;
    }

    // Bit length of the last correction; predictors of other fields use it.
    uint32_t k() const { return k_; }

private:
    void make_models(bool compress) {
        m_bits_.clear();
        m_bits_.reserve(contexts_);
        for (uint32_t i = 0; i < contexts_; ++i) m_bits_.emplace_back(corr_bits_ + 1, compress);
        m_corrector0_.init();
        m_corrector_.clear();
        m_corrector_.reserve(corr_bits_ + 1);
        // Slot 0 is the bit model above; keep indices equal to k.
        m_corrector_.emplace_back(2, compress);
        for (uint32_t i = 1; i <= corr_bits_; ++i) {
            m_corrector_.emplace_back(i <= bits_high_ ? (1u << i) : (1u << bits_high_), compress);
        }
    }

    [[gnu::always_inline]] void write_corrector(ArithmeticEncoder& enc, int32_t c, ArithmeticModel& m_bits) {
        // The signs and sizes of corrections are as good as random, so they
        // steer no branches here: selections by masks, and the raw low bits
        // written even when there are none (0 bits change nothing). Members
        // are read into locals first: the coder's byte stores would make the
        // compiler read them again.
        const uint32_t bits_high = bits_high_;
        ArithmeticModel* const correctors = m_corrector_.data();
        const uint32_t negative = 0u - (static_cast<uint32_t>(c) >> 31);  // all ones when c < 0
        const uint32_t c1 = c <= 0 ? 0u - static_cast<uint32_t>(c) : static_cast<uint32_t>(c) - 1;
        // The bit width of c1, also for 0, from a count of leading zeros
        // of a number never 0.
        const auto k = static_cast<uint32_t>(63 - __builtin_clzll((uint64_t{c1} << 1) | 1));
        k_ = k;
        enc.encode_symbol(m_bits, k);
        if (k) {
            if (k < 32) {
                // c - 1 for c > 0, c + 2^k - 1 for c < 0: the k low bits.
                const uint32_t cu = static_cast<uint32_t>(c) - 1 + ((1u << k) & negative);
                const uint32_t k1 = (k - bits_high) & (0u - uint32_t{k > bits_high});
                enc.encode_symbol(correctors[k], cu >> k1);
                enc.write_bits(k1, cu & ((1u << k1) - 1));
            }
        } else {
            enc.encode_bit(m_corrector0_, static_cast<uint32_t>(c));
        }
    }

    [[gnu::always_inline]] int32_t read_corrector(ArithmeticDecoder& dec, ArithmeticModel& m_bits) {
        k_ = dec.decode_symbol(m_bits);
        if (k_) {
            if (k_ < 32) {
                uint32_t c;
                if (k_ <= bits_high_) {
                    c = dec.decode_symbol(m_corrector_[k_]);
                } else {
                    const uint32_t k1 = k_ - bits_high_;
                    c = dec.decode_symbol(m_corrector_[k_]);
                    const uint32_t low = dec.read_bits(k1);
                    c = (c << k1) | low;
                }
                if (c >= (1u << (k_ - 1))) {
                    return static_cast<int32_t>(c + 1);
                }
                return static_cast<int32_t>(c - ((1u << k_) - 1));
            }
            return corr_min_;
        }
        return static_cast<int32_t>(dec.decode_bit(m_corrector0_));
    }

    uint32_t contexts_;
    uint32_t bits_high_;
    uint32_t corr_bits_ = 0;
    uint32_t corr_range_ = 0;
    int32_t corr_min_ = 0;
    int32_t corr_max_ = 0;
    uint32_t k_ = 0;
    std::vector<ArithmeticModel> m_bits_;
    ArithmeticBitModel m_corrector0_;
    std::vector<ArithmeticModel> m_corrector_;
};

}  // namespace tevo::laz
