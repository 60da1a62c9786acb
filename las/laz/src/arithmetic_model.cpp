/*
 * An adaptive multi-symbol model keeps its distribution, counts and, when decoding, a lookup table
 * in one vector that bind() splits into raw pointers, so each copy and move must call bind() again
 * to point at its own buffer. init() sets every count to 1 or to a supplied table and calls
 * update(), which turns counts into cumulative 15-bit bounds and refills the table. The gap
 * between updates grows by a quarter each time up to a cap, so estimates change quickly at first
 * and settle later.
 */
#include "arithmetic_model.hpp"

#include <cassert>
#include <utility>

namespace tevo::laz {

ArithmeticModel::ArithmeticModel(uint32_t symbols, bool compress, const uint32_t* init_table)
    : symbols_(symbols), compress_(compress) {
    // Checked only in debug builds.
    assert(symbols >= 2 && symbols <= 2048);
    last_symbol = symbols - 1;
    if (!compress) {
        // Every decoding model gets a table, one slot per two symbols (at
        // least 8): a likely symbol's wide range then mostly fills its slots
        // alone and the decoder rarely searches. The table is the decoder's
        // own aid; the coded bits do not depend on it.
        uint32_t table_bits = 3;
        while (symbols > (1u << (table_bits + 1))) ++table_bits;
        // Example: 256 symbols stop the loop at table_bits 7, giving 128 slots and a shift of 8,
        // so the top 7 of the 15 distribution bits pick a slot.
        table_size = 1u << table_bits;
        table_shift = kDmLengthShift - table_bits;
        // Two arrays of `symbols` entries, then table_size + 2 table slots, because update()
        // writes indices 0 through table_size + 1.
        storage_.assign(2 * symbols + table_size + 2, 0);
    } else {
        table_size = 0;
        table_shift = 0;
        storage_.assign(2 * symbols, 0);
    }
    bind();
    init(init_table);
}

void ArithmeticModel::bind() {
    distribution = storage_.data();
    symbol_count = distribution + symbols_;
    // An encoding model has no table, so decoder_table stays null for it.
    decoder_table = table_size ? distribution + 2 * symbols_ : nullptr;
}

ArithmeticModel::ArithmeticModel(const ArithmeticModel& o)
    : total_count(o.total_count),
      update_cycle(o.update_cycle),
      symbols_until_update(o.symbols_until_update),
      last_symbol(o.last_symbol),
      table_size(o.table_size),
      table_shift(o.table_shift),
      symbols_(o.symbols_),
      compress_(o.compress_),
      storage_(o.storage_) {
    // storage_ was copied, so the pointers must be rebound to this copy's buffer, not to o's.
    bind();
}

ArithmeticModel& ArithmeticModel::operator=(const ArithmeticModel& o) {
    if (this != &o) {
        // Copy first, then move in, so the moved buffer is rebound by the move assignment.
        ArithmeticModel copy(o);
        *this = std::move(copy);
    }
    return *this;
}

ArithmeticModel::ArithmeticModel(ArithmeticModel&& o) noexcept
    : total_count(o.total_count),
      update_cycle(o.update_cycle),
      symbols_until_update(o.symbols_until_update),
      last_symbol(o.last_symbol),
      table_size(o.table_size),
      table_shift(o.table_shift),
      symbols_(o.symbols_),
      compress_(o.compress_),
      storage_(std::move(o.storage_)) {
    bind();
}

ArithmeticModel& ArithmeticModel::operator=(ArithmeticModel&& o) noexcept {
    total_count = o.total_count;
    update_cycle = o.update_cycle;
    symbols_until_update = o.symbols_until_update;
    last_symbol = o.last_symbol;
    table_size = o.table_size;
    table_shift = o.table_shift;
    symbols_ = o.symbols_;
    compress_ = o.compress_;
    storage_ = std::move(o.storage_);
    bind();
    return *this;
}

void ArithmeticModel::init(const uint32_t* table) {
    total_count = 0;
    // With all counts at 1 the first update() adds symbols_ to total_count, which equals their
    // sum.
    update_cycle = symbols_;
    for (uint32_t k = 0; k < symbols_; ++k) symbol_count[k] = static_cast<uint16_t>(table ? table[k] : 1);
    update();
    // Overrides the cycle update() just set; 256 symbols give a first gap of 131.
    symbols_until_update = update_cycle = (symbols_ + 6) >> 1;
}

void ArithmeticModel::update() {
    // Halve the counts when they grow too large so the model keeps adapting.
    if ((total_count += update_cycle) > kDmMaxCount) {
        total_count = 0;
        for (uint32_t n = 0; n < symbols_; ++n) {
            // Rounding up keeps any nonzero count nonzero, so no seen symbol gets a zero-width
            // range.
            symbol_count[n] = static_cast<uint16_t>((symbol_count[n] + 1) >> 1);
            total_count += symbol_count[n];
        }
    }
    uint32_t sum = 0;
    // distribution[k] is cumulative count times 2^31/total, shifted down by 16, i.e. in units of
    // 2^-15: total 256 and cumulative 128 give 2^14, exactly half.
    const uint32_t scale = 0x80000000u / total_count;
    if (compress_ || table_size == 0) {
        for (uint32_t k = 0; k < symbols_; ++k) {
            distribution[k] = static_cast<uint16_t>((scale * sum) >> (31 - kDmLengthShift));
            sum += symbol_count[k];
        }
    } else {
        uint32_t s = 0;
        for (uint32_t k = 0; k < symbols_; ++k) {
            distribution[k] = static_cast<uint16_t>((scale * sum) >> (31 - kDmLengthShift));
            sum += symbol_count[k];
            // w is the table slot where symbol k's range begins; slots up to w fall within the
            // ranges of earlier symbols, so they get k - 1.
            const uint32_t w = distribution[k] >> table_shift;
            while (s < w) decoder_table[++s] = static_cast<uint16_t>(k - 1);
        }
        // Slots past the last symbol's start, through table_size + 1, map to the last symbol.
        decoder_table[0] = 0;
        while (s <= table_size) decoder_table[++s] = static_cast<uint16_t>(symbols_ - 1);
    }
    // Example for 256 symbols: 131 grows to 163, capped at 2096.
    update_cycle = (5 * update_cycle) >> 2;
    const uint32_t max_cycle = (symbols_ + 6) << 3;
    if (update_cycle > max_cycle) update_cycle = max_cycle;
    symbols_until_update = update_cycle;
}

}  // namespace tevo::laz
