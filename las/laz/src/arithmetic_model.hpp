// The adaptive models of the LASzip arithmetic coder: a binary model and a
// multi-symbol model, each re-estimating its probabilities after a growing
// number of coded symbols. Encoder and decoder must update them identically.
#pragma once

#include <cstdint>
#include <vector>

namespace tevo::laz {

inline constexpr uint32_t kBmLengthShift = 13;
inline constexpr uint32_t kBmMaxCount = 1u << kBmLengthShift;
inline constexpr uint32_t kDmLengthShift = 15;
inline constexpr uint32_t kDmMaxCount = 1u << kDmLengthShift;

class ArithmeticModel {
public:
    // `symbols` in [2, 2048]. A decoding model keeps a lookup table from the
    // code value's top bits to the symbols there, to shorten the search.
    explicit ArithmeticModel(uint32_t symbols, bool compress, const uint32_t* init_table = nullptr);
    // Back to the initial (uniform or tabled) statistics.
    void init(const uint32_t* table = nullptr);
    void update();
    uint32_t symbols() const { return symbols_; }

    // Read by the coder; not part of the stable surface. 16 bits suffice
    // (distribution below 2^15, counts halved near 2^15, symbols up to 2048)
    // and halve the models' share of the cache.
    uint16_t* distribution = nullptr;
    uint16_t* symbol_count = nullptr;
    uint16_t* decoder_table = nullptr;
    uint32_t total_count = 0;
    uint32_t update_cycle = 0;
    uint32_t symbols_until_update = 0;
    uint32_t last_symbol = 0;
    uint32_t table_size = 0;
    uint32_t table_shift = 0;

    ArithmeticModel(const ArithmeticModel& o);
    ArithmeticModel& operator=(const ArithmeticModel& o);
    ArithmeticModel(ArithmeticModel&& o) noexcept;
    ArithmeticModel& operator=(ArithmeticModel&& o) noexcept;
    ~ArithmeticModel() = default;

private:
    void bind();
    uint32_t symbols_ = 0;
    bool compress_ = false;
    std::vector<uint16_t> storage_;
};

class ArithmeticBitModel {
public:
    ArithmeticBitModel() { init(); }
    void init() {
        bit_0_count = 1;
        bit_count = 2;
        bit_0_prob = 1u << (kBmLengthShift - 1);
        update_cycle = bits_until_update = 4;
    }
    void update() {
        if ((bit_count += update_cycle) > kBmMaxCount) {
            bit_count = (bit_count + 1) >> 1;
            bit_0_count = (bit_0_count + 1) >> 1;
            if (bit_0_count == bit_count) ++bit_count;
        }
        const uint32_t scale = 0x80000000u / bit_count;
        bit_0_prob = (bit_0_count * scale) >> (31 - kBmLengthShift);
        update_cycle = (5 * update_cycle) >> 2;
        if (update_cycle > 64) update_cycle = 64;
        bits_until_update = update_cycle;
    }

    uint32_t bit_0_count = 0;
    uint32_t bit_count = 0;
    uint32_t bit_0_prob = 0;
    uint32_t bits_until_update = 0;
    uint32_t update_cycle = 0;
};

}  // namespace tevo::laz
