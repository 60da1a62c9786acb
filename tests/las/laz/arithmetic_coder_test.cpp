// The arithmetic coder, its models and the integer compressor: what goes in
// comes out, for every kind of symbol the codecs use, and corrupt input never
// reads out of bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "arithmetic_decoder.hpp"
#include "arithmetic_encoder.hpp"
#include "arithmetic_model.hpp"
#include "integer_compressor.hpp"

namespace tevo::laz {
namespace {

// One coded operation of a mixed stream.
struct Op {
    enum Kind { Bit, Symbol, Bits, Short, Int, Int64 } kind;
    uint32_t arg;  // model index or bit count
    uint64_t value;
};

std::vector<Op> random_ops(uint32_t seed, size_t n, const std::vector<uint32_t>& model_sizes) {
    std::mt19937_64 rng(seed);
    std::vector<Op> ops;
    for (size_t i = 0; i < n; ++i) {
        const auto kind = static_cast<Op::Kind>(rng() % 6);
        Op op{kind, 0, 0};
        switch (kind) {
            case Op::Bit:
                // Skewed, so the bit model's probability moves away from 1/2.
                op.value = (rng() % 10) < 8 ? 0 : 1;
                break;
            case Op::Symbol: {
                op.arg = static_cast<uint32_t>(rng() % model_sizes.size());
                const uint32_t n_sym = model_sizes[op.arg];
                // Mostly small symbols, some at the extremes.
                const uint64_t r = rng() % 10;
                op.value = r < 6 ? rng() % 4 % n_sym : (r < 8 ? n_sym - 1 : rng() % n_sym);
                break;
            }
            case Op::Bits:
                op.arg = 1 + static_cast<uint32_t>(rng() % 32);
                op.value = rng() & (op.arg == 32 ? 0xFFFFFFFFull : ((1ull << op.arg) - 1));
                break;
            case Op::Short: op.value = rng() & 0xFFFF; break;
            case Op::Int: op.value = rng() & 0xFFFFFFFF; break;
            case Op::Int64: op.value = rng(); break;
        }
        ops.push_back(op);
    }
    return ops;
}

// Codes `ops` with `enc` (after a reset), symbols with models of `sizes`, and
// returns the finished bytes; `zero_bit_writes` adds a write of 0 raw bits
// after each operation.
std::vector<uint8_t> encode_ops(ArithmeticEncoder& enc, const std::vector<Op>& ops, const std::vector<uint32_t>& sizes,
                                bool zero_bit_writes = false) {
    enc.reset();
    std::vector<ArithmeticModel> models;
    for (uint32_t s : sizes) models.emplace_back(s, true);
    ArithmeticBitModel bit;
    for (const Op& op : ops) {
        switch (op.kind) {
            case Op::Bit: enc.encode_bit(bit, static_cast<uint32_t>(op.value)); break;
            case Op::Symbol: enc.encode_symbol(models[op.arg], static_cast<uint32_t>(op.value)); break;
            case Op::Bits: enc.write_bits(op.arg, static_cast<uint32_t>(op.value)); break;
            case Op::Short: enc.write_short(static_cast<uint16_t>(op.value)); break;
            case Op::Int: enc.write_int(static_cast<uint32_t>(op.value)); break;
            case Op::Int64: enc.write_int64(op.value); break;
        }
        if (zero_bit_writes) enc.write_bits(0, 0);
    }
    enc.done();
    const auto b = enc.bytes();
    return {b.begin(), b.end()};
}

TEST(ArithmeticCoder, MixedStreamsRoundTrip) {
    // Model sizes from the smallest to the largest the codecs make; the
    // decoder's table has one slot per two symbols, so odd sizes and the
    // skewed symbols below leave slots with several symbols to search.
    const std::vector<uint32_t> sizes = {2, 3, 16, 17, 64, 256, 1024, 2048};
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        const auto ops = random_ops(seed, 20000, sizes);
        ArithmeticEncoder enc;
        const auto bytes = encode_ops(enc, ops, sizes);

        ArithmeticDecoder dec;
        dec.init(bytes.data(), bytes.size());
        std::vector<ArithmeticModel> dmodels;
        for (uint32_t s : sizes) dmodels.emplace_back(s, false);
        ArithmeticBitModel dbit;
        for (size_t i = 0; i < ops.size(); ++i) {
            const Op& op = ops[i];
            uint64_t got = 0;
            switch (op.kind) {
                case Op::Bit: got = dec.decode_bit(dbit); break;
                case Op::Symbol: got = dec.decode_symbol(dmodels[op.arg]); break;
                case Op::Bits: got = dec.read_bits(op.arg); break;
                case Op::Short: got = dec.read_short(); break;
                case Op::Int: got = dec.read_int(); break;
                case Op::Int64: got = dec.read_int64(); break;
            }
            ASSERT_EQ(got, op.value) << "seed " << seed << " op " << i;
        }
        // The padding written by done() covers the decoder's read-ahead.
        EXPECT_FALSE(dec.overrun());
        EXPECT_LE(dec.bytes_consumed(), bytes.size());
    }
}

TEST(ArithmeticCoder, CarriesPropagateThroughRunsOfFf) {
    // Symbols at the top of the interval push the base towards overflow; a
    // long run of them forces carries through 0xFF bytes already written.
    ArithmeticEncoder enc;
    ArithmeticModel em(2, true);
    ArithmeticBitModel eb;
    std::vector<uint32_t> values;
    std::mt19937 rng(7);
    for (int i = 0; i < 50000; ++i) values.push_back(i % 97 == 0 ? 0 : 1);
    for (int i = 0; i < 50000; ++i) values.push_back(rng() & 1);
    for (uint32_t v : values) {
        enc.encode_symbol(em, v);
        enc.encode_bit(eb, v);
    }
    enc.done();
    ArithmeticDecoder dec;
    dec.init(enc.bytes().data(), enc.bytes().size());
    ArithmeticModel dm(2, false);
    ArithmeticBitModel db;
    for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(dec.decode_symbol(dm), values[i]) << i;
        ASSERT_EQ(dec.decode_bit(db), values[i]) << i;
    }
}

TEST(ArithmeticCoder, StreamsDoNotDependOnEarlierUseOrOnZeroBitWrites) {
    // An encoder keeps its buffer from chunk to chunk; a shorter stream after
    // a longer one must not pick up the earlier bytes. Writing zero raw bits
    // (the integer compressor does so for small corrections) changes nothing.
    const std::vector<uint32_t> sizes = {2, 17, 256};
    const auto long_ops = random_ops(11, 30000, sizes);
    const auto short_ops = random_ops(12, 300, sizes);
    ArithmeticEncoder fresh;
    const auto expected = encode_ops(fresh, short_ops, sizes);
    ASSERT_FALSE(expected.empty());

    ArithmeticEncoder reused;
    encode_ops(reused, long_ops, sizes);
    EXPECT_EQ(encode_ops(reused, short_ops, sizes), expected);
    EXPECT_EQ(encode_ops(reused, short_ops, sizes, true), expected);
    ArithmeticEncoder empty;
    EXPECT_EQ(encode_ops(empty, {}, sizes), encode_ops(reused, {}, sizes));
}

TEST(ArithmeticCoder, ReadingPastTheEndFlagsOverrunWithoutReadingOutOfBounds) {
    const std::vector<std::vector<uint8_t>> inputs = {{}, {0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x12, 0x34}};
    for (const auto& in : inputs) {
        ArithmeticDecoder dec;
        dec.init(in.data(), in.size());
        ArithmeticModel m(2048, false);
        ArithmeticModel m2(5, false);
        ArithmeticBitModel b;
        for (int i = 0; i < 1000; ++i) {
            EXPECT_LT(dec.decode_symbol(m), 2048u);
            EXPECT_LT(dec.decode_symbol(m2), 5u);
            EXPECT_LT(dec.decode_bit(b), 2u);
            (void)dec.read_bits(27);
            (void)dec.read_int64();
        }
        EXPECT_TRUE(dec.overrun());
        EXPECT_LE(dec.bytes_consumed(), in.size());
    }
}

TEST(IntegerCompressor, RoundTripsCorrectionsOfEveryWidth) {
    struct Case {
        uint32_t bits, contexts, bits_high, range;
    };
    // The configurations the items use: 16/32-bit values, many contexts,
    // an explicit range, raw high bits.
    const Case cases[] = {{16, 1, 8, 0},  {32, 1, 8, 0},   {32, 9, 8, 0},  {8, 3, 8, 0},
                          {0, 1, 8, 256}, {0, 2, 8, 1000}, {32, 2, 11, 0}, {18, 4, 8, 0}};
    for (const Case& c : cases) {
        std::mt19937_64 rng(c.bits * 131 + c.contexts + c.range);
        std::vector<std::pair<int32_t, int32_t>> pairs;
        const auto in_range = [&](uint64_t v) -> int32_t {
            if (c.range) return static_cast<int32_t>(v % c.range);
            if (c.bits && c.bits < 32) return static_cast<int32_t>(v & ((1u << c.bits) - 1));
            return static_cast<int32_t>(static_cast<uint32_t>(v));
        };
        pairs.push_back({in_range(0), in_range(0)});
        pairs.push_back({in_range(0), in_range(~0ull)});
        pairs.push_back({in_range(~0ull), in_range(0)});
        pairs.push_back({INT32_MIN, INT32_MAX});
        pairs.push_back({INT32_MAX, INT32_MIN});
        for (int i = 0; i < 5000; ++i) {
            const int32_t pred = in_range(rng());
            const int32_t shift = static_cast<int32_t>(rng() % 1000) - 500;
            const int32_t real =
                (rng() % 3) ? in_range(static_cast<uint32_t>(pred) + static_cast<uint32_t>(shift)) : in_range(rng());
            pairs.push_back({pred, real});
        }
        // Full-width values always fit; narrower values are taken in range.
        if (c.bits != 32) pairs.erase(pairs.begin() + 3, pairs.begin() + 5);

        ArithmeticEncoder enc;
        IntegerCompressor ic(c.bits, c.contexts, c.bits_high, c.range);
        ic.init_compressor();
        for (size_t i = 0; i < pairs.size(); ++i) {
            ic.compress(enc, pairs[i].first, pairs[i].second, static_cast<uint32_t>(i % c.contexts));
        }
        enc.done();
        ArithmeticDecoder dec;
        dec.init(enc.bytes().data(), enc.bytes().size());
        IntegerCompressor id(c.bits, c.contexts, c.bits_high, c.range);
        id.init_decompressor();
        for (size_t i = 0; i < pairs.size(); ++i) {
            const int32_t got = id.decompress(dec, pairs[i].first, static_cast<uint32_t>(i % c.contexts));
            ASSERT_EQ(got, pairs[i].second) << "bits " << c.bits << " range " << c.range << " i " << i;
        }
        EXPECT_FALSE(dec.overrun());
    }
}

TEST(IntegerCompressor, KIsTheBitLengthOfTheCorrection) {
    const std::pair<int32_t, uint32_t> cases[] = {{0, 0},  {1, 0}, {2, 1},  {-1, 1},    {3, 2},
                                                  {-2, 2}, {5, 3}, {-4, 3}, {1000, 10}, {-1000, 10}};
    for (auto [corr, k] : cases) {
        ArithmeticEncoder enc;
        IntegerCompressor ic(32);
        ic.init_compressor();
        ic.compress(enc, 100, 100 + corr);
        EXPECT_EQ(ic.k(), k) << corr;
        enc.done();
        ArithmeticDecoder dec;
        dec.init(enc.bytes().data(), enc.bytes().size());
        IntegerCompressor id(32);
        id.init_decompressor();
        EXPECT_EQ(id.decompress(dec, 100), 100 + corr);
        EXPECT_EQ(id.k(), k) << corr;
    }
}

}  // namespace
}  // namespace tevo::laz
