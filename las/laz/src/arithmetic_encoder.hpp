// The LASzip arithmetic encoder, writing into an in-memory byte buffer. The
// whole output stays in memory, so a carry can always be propagated back
// through the bytes already written.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "arithmetic_model.hpp"
#include "tevo/common/bytes.hpp"

namespace tevo::laz {

inline constexpr uint32_t kAcMinLength = 0x01000000u;
inline constexpr uint32_t kAcMaxLength = 0xFFFFFFFFu;

class ArithmeticEncoder {
public:
    ArithmeticEncoder() { reset(); }

    // Empties the output and starts a new code stream.
    void reset() {
        size_ = 1;
        base_ = 0;
        length_ = kAcMaxLength;
    }

    // The coder state is copied into locals for each symbol: byte stores
    // into the output may alias anything, and the compiler would otherwise
    // reload the state after every byte written.
    [[gnu::always_inline]] void encode_bit(ArithmeticBitModel& m, uint32_t bit) {
        uint32_t base = base_;
        uint32_t length = length_;
        const uint32_t x = m.bit_0_prob * (length >> kBmLengthShift);
        // A 1 takes the upper part of the interval; chosen by a mask, as the
        // bits are as good as random.
        const uint32_t is_one = bit != 0;
        const uint32_t one = 0u - is_one;
        const uint32_t init_base = base;
        base += x & one;
        length = ((length - x) & one) | (x & ~one);
        m.bit_0_count += 1 - is_one;
        settle(base < init_base, base, length);
        base_ = base;
        length_ = length;
        if (--m.bits_until_update == 0) m.update();
    }

    [[gnu::always_inline]] void encode_symbol(ArithmeticModel& m, uint32_t sym) {
        const uint32_t init_base = base_;
        uint32_t base = init_base;
        uint32_t length = length_;
        if (sym == m.last_symbol) {
            const uint32_t x = uint32_t{m.distribution[sym]} * (length >> kDmLengthShift);
            base += x;
            length -= x;
        } else {
            length >>= kDmLengthShift;
            const uint32_t x = uint32_t{m.distribution[sym]} * length;
            base += x;
            length = uint32_t{m.distribution[sym + 1]} * length - x;
        }
        settle(base < init_base, base, length);
        base_ = base;
        length_ = length;
        ++m.symbol_count[sym];
        if (--m.symbols_until_update == 0) m.update();
    }

    // `bits` raw bits (0..32) of `value`.
    [[gnu::always_inline]] void write_bits(uint32_t bits, uint32_t value) {
        if (bits > 19) [[unlikely]] {
            write_short(static_cast<uint16_t>(value & 0xFFFFu));
            value >>= 16;
            bits -= 16;
        }
        write_raw(bits, value);
    }

    void write_short(uint16_t value) { write_raw(16, value); }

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
        reserve(3);
        out_[size_++] = 0;
        out_[size_++] = 0;
        if (another_byte) out_[size_++] = 0;
    }

    // The code stream; complete after done().
    std::span<const uint8_t> bytes() const {
        if (out_.empty()) return {};
        return {out_.data() + 1, size_ - 1};
    }

private:
    // `bits` (0..19) raw bits, in locals for the reason given above; 0 bits
    // change nothing.
    [[gnu::always_inline]] void write_raw(uint32_t bits, uint32_t value) {
        const uint32_t init_base = base_;
        uint32_t length = length_ >> bits;
        uint32_t base = init_base + value * length;
        settle(base < init_base, base, length);
        base_ = base;
        length_ = length;
    }

    void propagate_carry() {
        // The coded number stays below 1, so a carry never runs past the
        // first byte.
        size_t p = size_;
        while (p > 1 && out_[p - 1] == 0xFF) {
            out_[p - 1] = 0;
            --p;
        }
        if (p > 1) ++out_[p - 1];
    }

    void renorm() { renorm(base_, length_); }

    // Bytes go through a plain pointer into space made beforehand (a renorm
    // writes at most four), not through a capacity check per byte.
    [[gnu::always_inline]] void renorm(uint32_t& base, uint32_t& length) {
        reserve(4);
        uint8_t* p = out_.data() + size_;
        do {
            *p++ = static_cast<uint8_t>(base >> 24);
            base <<= 8;
        } while ((length <<= 8) < kAcMinLength);
        size_ = static_cast<size_t>(p - out_.data());
    }

    // After a symbol: adds its carry (0 or 1) to the bytes written and
    // renormalises, without a branch on the data (whether a symbol carries or
    // ends a byte is as good as random). Only a carry into a 0xFF byte, rare,
    // takes the loop. Before the first byte is written the coded number cannot
    // carry, and the 0 added lands in the scratch byte. For the
    // renormalisation the top four bytes of base are stored each time, and
    // only the finished ones, zero to three, are kept. The output's pointer
    // and size are read once: byte stores may alias anything.
    [[gnu::always_inline]] void settle(uint32_t carry, uint32_t& base, uint32_t& length) {
        reserve(4);
        uint8_t* const out = out_.data();
        const size_t size = size_;
        uint8_t* const last = out + size - 1;
        const auto carried = static_cast<uint8_t>(*last + carry);
        *last = carried;
        if ((carry & uint32_t{carried == 0}) != 0) [[unlikely]] {
            *last = 0xFF;
            propagate_carry();
        }
        // length is never 0; `| 1` keeps the shift defined even so.
        const uint32_t n = static_cast<uint32_t>(std::countl_zero(length | 1u)) >> 3;
        bytes::store<uint32_t>(out + size, __builtin_bswap32(base));
        size_ = size + n;
        base = static_cast<uint32_t>(uint64_t{base} << (8 * n));
        length <<= 8 * n;
    }

    // Room for `n` more bytes past size_. The vector's size is its usable
    // capacity, kept in room_ (a byte store would make the compiler reload
    // the vector's two pointers); it never shrinks, so later chunks reuse it.
    void reserve(size_t n) {
        if (size_ + n > room_) [[unlikely]] {
            out_.resize(std::max({out_.size() * 2, size_ + n, size_t{4096}}));
            room_ = out_.size();
        }
    }

    // out_[0] is scratch, the target of the 0 carry added before the first
    // byte; the code stream starts at out_[1].
    std::vector<uint8_t> out_;
    size_t room_ = 0;
    size_t size_ = 1;  // the scratch byte and the bytes written
    uint32_t base_ = 0;
    uint32_t length_ = kAcMaxLength;
};

}  // namespace tevo::laz
