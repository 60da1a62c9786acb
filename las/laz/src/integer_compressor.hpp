// Codes an integer as a correction to a prediction: the correction's bit
// length k goes through a per-context symbol model, its low bits through a
// model per k (the bits above `bits_high` raw).
#pragma once

#include <bit>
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
    explicit IntegerCompressor(uint32_t bits = 16, uint32_t contexts = 1, uint32_t bits_high = 8,
                               uint32_t range = 0)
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

    void compress(ArithmeticEncoder& enc, int32_t pred, int32_t real, uint32_t context = 0) {
        // Corrections wrap within the value width, computed without signed overflow.
        int32_t corr = static_cast<int32_t>(static_cast<uint32_t>(real) - static_cast<uint32_t>(pred));
        if (corr < corr_min_) {
            corr = static_cast<int32_t>(static_cast<uint32_t>(corr) + corr_range_);
        } else if (corr > corr_max_) {
            corr = static_cast<int32_t>(static_cast<uint32_t>(corr) - corr_range_);
        }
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
        const uint32_t c1 = c <= 0 ? 0u - static_cast<uint32_t>(c) : static_cast<uint32_t>(c) - 1;
        k_ = static_cast<uint32_t>(std::bit_width(c1));
        enc.encode_symbol(m_bits, k_);
        if (k_) {
            if (k_ < 32) {
                uint32_t cu = static_cast<uint32_t>(c);
                if (c < 0) {
                    cu += (1u << k_) - 1;
                } else {
                    cu -= 1;
                }
                if (k_ <= bits_high_) {
                    enc.encode_symbol(m_corrector_[k_], cu);
                } else {
                    const uint32_t k1 = k_ - bits_high_;
                    const uint32_t low = cu & ((1u << k1) - 1);
                    enc.encode_symbol(m_corrector_[k_], cu >> k1);
                    enc.write_bits(k1, low);
                }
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
