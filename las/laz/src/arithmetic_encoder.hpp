// The LASzip arithmetic encoder, writing into an in-memory byte vector. The
// whole output stays in memory, so a carry can always be propagated back
// through the bytes already written.
#pragma once

#include <cstdint>
#include <vector>

#include "arithmetic_model.hpp"

namespace tevo::laz {

inline constexpr uint32_t kAcMinLength = 0x01000000u;
inline constexpr uint32_t kAcMaxLength = 0xFFFFFFFFu;

class ArithmeticEncoder {
public:
    ArithmeticEncoder() { reset(); }

    // Empties the output and starts a new code stream.
    void reset() {
        out_.clear();
        base_ = 0;
        length_ = kAcMaxLength;
    }

    [[gnu::always_inline]] void encode_bit(ArithmeticBitModel& m, uint32_t bit) {
        const uint32_t x = m.bit_0_prob * (length_ >> kBmLengthShift);
        if (bit == 0) {
            length_ = x;
            ++m.bit_0_count;
        } else {
            const uint32_t init_base = base_;
            base_ += x;
            length_ -= x;
            if (init_base > base_) propagate_carry();
        }
        if (length_ < kAcMinLength) renorm();
        if (--m.bits_until_update == 0) m.update();
    }

    [[gnu::always_inline]] void encode_symbol(ArithmeticModel& m, uint32_t sym) {
        const uint32_t init_base = base_;
        uint32_t x;
        if (sym == m.last_symbol) {
            x = m.distribution[sym] * (length_ >> kDmLengthShift);
            base_ += x;
            length_ -= x;
        } else {
            x = m.distribution[sym] * (length_ >>= kDmLengthShift);
            base_ += x;
            length_ = m.distribution[sym + 1] * length_ - x;
        }
        if (init_base > base_) propagate_carry();
        if (length_ < kAcMinLength) renorm();
        ++m.symbol_count[sym];
        if (--m.symbols_until_update == 0) m.update();
    }

    // `bits` raw bits (1..32) of `value`.
    void write_bits(uint32_t bits, uint32_t value) {
        if (bits > 19) {
            write_short(static_cast<uint16_t>(value & 0xFFFFu));
            value >>= 16;
            bits -= 16;
        }
        const uint32_t init_base = base_;
        base_ += value * (length_ >>= bits);
        if (init_base > base_) propagate_carry();
        if (length_ < kAcMinLength) renorm();
    }

    void write_short(uint16_t value) {
        const uint32_t init_base = base_;
        base_ += value * (length_ >>= 16);
        if (init_base > base_) propagate_carry();
        if (length_ < kAcMinLength) renorm();
    }

    void write_int(uint32_t value) {
        write_short(static_cast<uint16_t>(value & 0xFFFFu));
        write_short(static_cast<uint16_t>(value >> 16));
    }

    void write_int64(uint64_t value) {
        write_int(static_cast<uint32_t>(value & 0xFFFFFFFFu));
        write_int(static_cast<uint32_t>(value >> 32));
    }

    // Flushes the code stream, ending with the padding bytes a decoder reads
    // ahead. The coder needs reset() before it is used again.
    void done() {
        const uint32_t init_base = base_;
        bool another_byte = true;
        if (length_ > 2 * kAcMinLength) {
            base_ += kAcMinLength;
            length_ = kAcMinLength >> 1;
        } else {
            base_ += kAcMinLength >> 1;
            length_ = kAcMinLength >> 9;
            another_byte = false;
        }
        if (init_base > base_) propagate_carry();
        renorm();
        out_.push_back(0);
        out_.push_back(0);
        if (another_byte) out_.push_back(0);
    }

    const std::vector<uint8_t>& bytes() const { return out_; }
    std::vector<uint8_t>& bytes() { return out_; }

private:
    void propagate_carry() {
        // The coded number stays below 1, so a carry never runs past the
        // first byte.
        size_t p = out_.size();
        while (p > 0 && out_[p - 1] == 0xFF) {
            out_[p - 1] = 0;
            --p;
        }
        if (p > 0) ++out_[p - 1];
    }

    void renorm() {
        do {
            out_.push_back(static_cast<uint8_t>(base_ >> 24));
            base_ <<= 8;
        } while ((length_ <<= 8) < kAcMinLength);
    }

    std::vector<uint8_t> out_;
    uint32_t base_ = 0;
    uint32_t length_ = kAcMaxLength;
};

}  // namespace tevo::laz
