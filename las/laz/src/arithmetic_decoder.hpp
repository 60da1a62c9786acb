// The LASzip arithmetic decoder over bytes in memory. Reading past the end
// yields zero bytes and raises overrun(), so corrupt or truncated input ends
// in garbage values and a flag, never in an out-of-bounds read. The interval
// width never drops below 2^24, so no division here can be by zero.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "arithmetic_model.hpp"
#include "tevo/common/bytes.hpp"

namespace tevo::laz {

class ArithmeticDecoder {
public:
    // Starts decoding `data`. With `read_initial` the first four code bytes
    // are read now (the usual case).
    void init(const uint8_t* data, size_t size, bool read_initial = true) {
        data_ = data;
        size_ = size;
        pos_ = 0;
        overrun_ = false;
        length_ = 0xFFFFFFFFu;
        value_ = 0;
        if (read_initial) {
            value_ = (uint32_t{get_byte()} << 24) | (uint32_t{get_byte()} << 16) | (uint32_t{get_byte()} << 8) |
                     uint32_t{get_byte()};
        }
    }

    // The coder state is copied into locals for each symbol: the models'
    // arrays are uint32_t too, and the compiler would otherwise reload the
    // state after every store into a model.
    [[gnu::always_inline]] uint32_t decode_bit(ArithmeticBitModel& m) {
        uint32_t value = value_;
        uint32_t length = length_;
        const uint32_t x = m.bit_0_prob * (length >> kBmLengthShift);
        uint32_t sym;
        if (value < x) {
            sym = 0;
            length = x;
            ++m.bit_0_count;
        } else {
            sym = 1;
            value -= x;
            length -= x;
        }
        renorm_any(value, length);
        value_ = value;
        length_ = length;
        if (--m.bits_until_update == 0) m.update();
        return sym;
    }

    [[gnu::always_inline]] uint32_t decode_symbol(ArithmeticModel& m) {
        // One division turns the code value into the model's 15-bit scale:
        // symbol s covers [distribution[s], distribution[s + 1]) there, so the
        // search compares table entries only, with no multiply per step.
        uint32_t value = value_;
        const uint32_t y0 = length_;
        uint32_t length = y0 >> kDmLengthShift;
        const uint32_t dv = value / length;
        const uint16_t* const dist = m.distribution;
        uint32_t sym = 0;
        uint32_t len = m.symbols();
        if (m.decoder_table) [[likely]] {
            uint32_t t = dv >> m.table_shift;
            // Only a corrupt stream (code value not below the interval width)
            // lands past the table's last slot.
            if (t > m.table_size) t = m.table_size;
            sym = m.decoder_table[t];
            len = m.decoder_table[t + 1] + 1 - sym;
        }
        // The last entry not above dv in [sym, sym + len), found without
        // branches on the data: the loop count depends on the range's length
        // only, and with the table's fine slots that is mostly 1.
        while (len > 1) {
            const uint32_t half = len >> 1;
            sym = uint32_t{dist[sym + half]} <= dv ? sym + half : sym;
            len -= half;
        }
        const uint32_t x = uint32_t{dist[sym]} * length;
        const uint32_t y = sym == m.last_symbol ? y0 : uint32_t{dist[sym + 1]} * length;
        value -= x;
        length = y - x;
        renorm_any(value, length);
        value_ = value;
        length_ = length;
        ++m.symbol_count[sym];
        if (--m.symbols_until_update == 0) m.update();
        return sym;
    }

    // `bits` raw bits (1..32).
    uint32_t read_bits(uint32_t bits) {
        if (bits > 19) {
            const uint32_t low = read_short();
            bits -= 16;
            const uint32_t high = read_bits(bits) << 16;
            return high | low;
        }
        length_ >>= bits;
        const uint32_t sym = value_ / length_;
        value_ -= length_ * sym;
        if (length_ < 0x01000000u) renorm();
        return sym;
    }

    uint16_t read_short() {
        length_ >>= 16;
        const uint32_t sym = value_ / length_;
        value_ -= length_ * sym;
        if (length_ < 0x01000000u) renorm();
        return static_cast<uint16_t>(sym);
    }

    uint32_t read_int() {
        const uint32_t low = read_short();
        const uint32_t high = read_short();
        return (high << 16) | low;
    }

    uint64_t read_int64() {
        const uint64_t low = read_int();
        const uint64_t high = read_int();
        return (high << 32) | low;
    }

    // Goes on decoding from `data`, which holds the bytes that follow the
    // last one consumed: a reader that holds only a window of a long run
    // moves it on. bytes_consumed() counts from here.
    void continue_in(const uint8_t* data, size_t size) {
        data_ = data;
        size_ = size;
        pos_ = 0;
    }

    // True once a byte past the end was asked for.
    bool overrun() const { return overrun_; }
    size_t bytes_consumed() const { return pos_; }

private:
    uint8_t get_byte() {
        if (pos_ < size_) return data_[pos_++];
        overrun_ = true;
        return 0;
    }

    void renorm() { renorm(value_, length_); }

    void renorm(uint32_t& value, uint32_t& length) {
        do {
            value = (value << 8) | get_byte();
        } while ((length <<= 8) < 0x01000000u);
    }

    // Renormalises when needed without a branch on the data: whether a symbol
    // ends a byte is as good as random, and a mispredicted branch costs more
    // than shifting in zero to three bytes unconditionally. Near the end of
    // the bytes the byte-wise path keeps the overrun rule.
    [[gnu::always_inline]] void renorm_any(uint32_t& value, uint32_t& length) {
        if (pos_ + 4 <= size_) [[likely]] {
            // length is never 0; `| 1` keeps the shift defined even so.
            const uint32_t n = static_cast<uint32_t>(std::countl_zero(length | 1u)) >> 3;
            const uint32_t next = __builtin_bswap32(bytes::load<uint32_t>(data_ + pos_));
            value = static_cast<uint32_t>(((uint64_t{value} << 32) | next) >> (32 - 8 * n));
            length <<= 8 * n;
            pos_ += n;
        } else if (length < 0x01000000u) {
            renorm(value, length);
        }
    }

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    bool overrun_ = false;
    uint32_t value_ = 0;
    uint32_t length_ = 0xFFFFFFFFu;
};

}  // namespace tevo::laz
