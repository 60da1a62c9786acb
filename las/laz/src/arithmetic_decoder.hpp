// The LASzip arithmetic decoder over bytes in memory. Reading past the end
// yields zero bytes and raises overrun(), so corrupt or truncated input ends
// in garbage values and a flag, never in an out-of-bounds read. The interval
// width never drops below 2^24, so no division here can be by zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arithmetic_model.hpp"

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
            value_ = (uint32_t{get_byte()} << 24) | (uint32_t{get_byte()} << 16) |
                     (uint32_t{get_byte()} << 8) | uint32_t{get_byte()};
        }
    }

    [[gnu::always_inline]] uint32_t decode_bit(ArithmeticBitModel& m) {
        const uint32_t x = m.bit_0_prob * (length_ >> kBmLengthShift);
        uint32_t sym;
        if (value_ < x) {
            sym = 0;
            length_ = x;
            ++m.bit_0_count;
        } else {
            sym = 1;
            value_ -= x;
            length_ -= x;
        }
        if (length_ < 0x01000000u) renorm();
        if (--m.bits_until_update == 0) m.update();
        return sym;
    }

    [[gnu::always_inline]] uint32_t decode_symbol(ArithmeticModel& m) {
        uint32_t n, sym, x, y = length_;
        if (m.decoder_table) {
            const uint32_t dv = value_ / (length_ >>= kDmLengthShift);
            uint32_t t = dv >> m.table_shift;
            // Only a corrupt stream (code value not below the interval width)
            // lands past the table's last slot.
            if (t > m.table_size) t = m.table_size;
            sym = m.decoder_table[t];
            n = m.decoder_table[t + 1] + 1;
            while (n > sym + 1) {
                const uint32_t k = (sym + n) >> 1;
                if (m.distribution[k] > dv) {
                    n = k;
                } else {
                    sym = k;
                }
            }
            x = m.distribution[sym] * length_;
            if (sym != m.last_symbol) y = m.distribution[sym + 1] * length_;
        } else {
            x = sym = 0;
            length_ >>= kDmLengthShift;
            n = m.symbols();
            uint32_t k = n >> 1;
            do {
                const uint32_t z = length_ * m.distribution[k];
                if (z > value_) {
                    n = k;
                    y = z;
                } else {
                    sym = k;
                    x = z;
                }
            } while ((k = (sym + n) >> 1) != sym);
        }
        value_ -= x;
        length_ = y - x;
        if (length_ < 0x01000000u) renorm();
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

    // True once a byte past the end was asked for.
    bool overrun() const { return overrun_; }
    size_t bytes_consumed() const { return pos_; }

private:
    uint8_t get_byte() {
        if (pos_ < size_) return data_[pos_++];
        overrun_ = true;
        return 0;
    }

    void renorm() {
        do {
            value_ = (value_ << 8) | get_byte();
        } while ((length_ <<= 8) < 0x01000000u);
    }

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    bool overrun_ = false;
    uint32_t value_ = 0;
    uint32_t length_ = 0xFFFFFFFFu;
};

}  // namespace tevo::laz
