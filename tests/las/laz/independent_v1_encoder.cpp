/*
 * Encodes one chunk of fixed-size point records: the first record is copied out raw, and each
 * later record is cut into its items, each coded by its item's writer against that item's value in
 * the record before, all into one shared arithmetic encoder. Writers are made from the first
 * record, which seeds their previous-record state, and are called in item order for each record,
 * so their models and histories change in the same order a decoder reading the stream would
 * follow. Differences go through integer compressors whose contexts come from earlier results,
 * bytes through adaptive symbol models, and values too wide for a 32-bit difference are written as
 * raw 16-bit pieces.
 */
#include "independent_v1_encoder.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "arithmetic_encoder.hpp"
#include "arithmetic_model.hpp"
#include "integer_compressor.hpp"
#include "tevo/common/bytes.hpp"

namespace tevo::laz::v1_testing {

namespace {

// Integer compressors ready to code: models are made on init.
IntegerCompressor coder(uint32_t bits, uint32_t contexts) {
    IntegerCompressor ic(bits, contexts);
    // Without this the compressor's models do not exist yet, so every writer's member compressors
    // are built through this helper.
    ic.init_compressor();
    return ic;
}

// A 64-bit value stored whole: four raw 16-bit pieces, lowest first.
void write_whole(ArithmeticEncoder& enc, uint64_t v) {
    // For v = 0x0001000200030004 the pieces written are 4, 3, 2, 1 in that order.
    for (int piece = 0; piece < 4; ++piece) enc.write_bits(16, static_cast<uint32_t>(v >> (16 * piece)) & 0xFFFF);
}

// Differences of 32-bit fields wrap around, as in the LASzip writers.
int32_t minus(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<int64_t>(a) - b); }

class ItemWriter {
public:
    virtual ~ItemWriter() = default;
    virtual void write(ArithmeticEncoder& enc, const uint8_t* item) = 0;
};

// Point10: X, Y, Z (i32), intensity (u16), return/flag byte, classification,
// scan angle, user data (u8 each), point source id (u16).
class Point10Writer final : public ItemWriter {
public:
    // The first record is never coded by this writer; it only becomes the state the second record
    // is compared against.
    explicit Point10Writer(const uint8_t* first) { std::copy_n(first, 20, last_.begin()); }

    void write(ArithmeticEncoder& enc, const uint8_t* p) override {
        const int32_t dx = minus(i32(p, 0), i32(last_.data(), 0));
        const int32_t dy = minus(i32(p, 4), i32(last_.data(), 4));
        // X is predicted by the median of the last three X differences, not by zero, so a steady
        // stride codes a near-zero correction.
        x_.compress(enc, median(dx_history_), dx, 0);
        const uint32_t kx = x_.k();
        // The bit length of X's correction picks Y's context, capped at 19 because y_ has 20
        // contexts.
        y_.compress(enc, median(dy_history_), dy, std::min<uint32_t>(kx, 19));
        // For kx = 5 and a Y k of 8, kxy is 6; Z then uses context 6 and the scan angle context 0.
        const uint32_t kxy = (kx + y_.k()) / 2;
        z_.compress(enc, i32(last_.data(), 8), i32(p, 8), std::min<uint32_t>(kxy, 19));

        const bool intensity = u16(p, 12) != u16(last_.data(), 12);
        const bool flags = p[14] != last_[14];
        const bool classification = p[15] != last_[15];
        const bool scan_angle = p[16] != last_[16];
        const bool user_data = p[17] != last_[17];
        const bool source = u16(p, 18) != u16(last_.data(), 18);
        // One bit per changed field, six bits in all, so the mask stays below the 64 symbols of
        // changed_; a change in intensity and source only gives 32 + 1 = 33.
        const uint32_t mask =
            intensity * 32u + flags * 16u + classification * 8u + scan_angle * 4u + user_data * 2u + source * 1u;
        enc.encode_symbol(changed_, mask);
        if (intensity) intensity_.compress(enc, u16(last_.data(), 12), u16(p, 12), 0);
        // The model is picked by the old byte value, so each previous value learns its own
        // distribution of next values.
        if (flags) enc.encode_symbol(model_after(flags_, last_[14]), p[14]);
        if (classification) enc.encode_symbol(model_after(classification_, last_[15]), p[15]);
        // Small XY motion (kxy below 3) gets its own context of the two in scan_angle_.
        if (scan_angle) scan_angle_.compress(enc, last_[16], p[16], kxy < 3 ? 1 : 0);
        if (user_data) enc.encode_symbol(model_after(user_data_, last_[17]), p[17]);
        if (source) source_.compress(enc, u16(last_.data(), 18), u16(p, 18), 0);

        // The differences go into a three-slot ring, overwriting the oldest; the histories start
        // as zeros, so early medians lean towards 0.
        dx_history_[history_at_] = dx;
        dy_history_[history_at_] = dy;
        history_at_ = (history_at_ + 1) % 3;
        std::copy_n(p, 20, last_.begin());
    }

private:
    static int32_t i32(const uint8_t* p, size_t at) { return bytes::load<int32_t>(p + at); }
    static uint16_t u16(const uint8_t* p, size_t at) { return bytes::load<uint16_t>(p + at); }
    // Takes the array by value so sorting leaves the history order intact; for {3, -1, 7} it
    // returns 3.
    static int32_t median(std::array<int32_t, 3> v) {
        std::sort(v.begin(), v.end());
        return v[1];
    }
    // One 256-symbol model for each value the byte had in the record before.
    static ArithmeticModel& model_after(std::map<uint8_t, ArithmeticModel>& models, uint8_t before) {
        // Creates the model the first time a previous value is seen and reuses it after that.
        return models.try_emplace(before, 256, true).first->second;
    }

    std::array<uint8_t, 20> last_{};
    std::array<int32_t, 3> dx_history_{}, dy_history_{};
    size_t history_at_ = 0;
    IntegerCompressor x_ = coder(32, 1), y_ = coder(32, 20), z_ = coder(32, 20);
    IntegerCompressor intensity_ = coder(16, 1), scan_angle_ = coder(8, 2), source_ = coder(16, 1);
    ArithmeticModel changed_{64, true};
    std::map<uint8_t, ArithmeticModel> flags_, classification_, user_data_;
};

// GpsTime11: the 64-bit pattern of the time, coded by its integer
// difference to the time before.
class GpsTimeWriter final : public ItemWriter {
public:
    explicit GpsTimeWriter(const uint8_t* first) : last_time_(bytes::load<int64_t>(first)) {}

    void write(ArithmeticEncoder& enc, const uint8_t* p) override {
        const int64_t time = bytes::load<int64_t>(p);
        // Subtracted as unsigned so a difference past the int64 range wraps instead of
        // overflowing.
        const auto diff64 = static_cast<int64_t>(static_cast<uint64_t>(time) - static_cast<uint64_t>(last_time_));
        const bool small = diff64 >= INT32_MIN && diff64 <= INT32_MAX;
        // last_diff_ is 0 only until the first nonzero 32-bit difference; every later assignment
        // stores a nonzero difference, so this branch with the 3-symbol model is used only before
        // that.
        if (last_diff_ == 0) {
            // Codes 0 (unchanged), 1 (a 32-bit difference), 2 (stored whole).
            if (diff64 == 0) {
                enc.encode_symbol(first_, 0);
            } else if (small) {
                enc.encode_symbol(first_, 1);
                time_.compress(enc, 0, static_cast<int32_t>(diff64), 0);
                last_diff_ = static_cast<int32_t>(diff64);
            } else {
                enc.encode_symbol(first_, 2);
                write_whole(enc, static_cast<uint64_t>(time));
            }
        } else if (diff64 == 0) {
            // Codes 0 to 509 are multiples, so 510 and 511 mark a whole time and an unchanged
            // time.
            enc.encode_symbol(multiple_, 511);
        } else if (!small) {
            enc.encode_symbol(multiple_, 510);
            write_whole(enc, static_cast<uint64_t>(time));
        } else {
            write_multiple(enc, static_cast<int32_t>(diff64));
        }
        last_time_ = time;
    }

private:
    void write_multiple(ArithmeticEncoder& enc, int32_t diff) {
        // last is never 0 here, because last_diff_ is nonzero once this branch is reached.
        const uint32_t multi = multiple_of(diff, last_diff_);
        enc.encode_symbol(multiple_, multi);
        if (multi == 1) {
            // Contexts of time_: 0 for the first difference, 1 for a multiple of one, 2 for zero,
            // 3 to 5 by the size of the multiple, six in all.
            time_.compress(enc, last_diff_, diff, 1);
            last_diff_ = diff;
            extremes_ = 0;
            return;
        }
        if (multi == 0) {
            // A ratio below one half is predicted as a quarter of the last difference.
            time_.compress(enc, last_diff_ / 4, diff, 2);
        } else {
            const auto predicted = static_cast<int32_t>(static_cast<int64_t>(multi) * last_diff_);
            time_.compress(enc, predicted, diff, multi < 10 ? 3 : multi < 50 ? 4 : 5);
        }
        // The reference difference is replaced only after four extreme results (0 or 509) since
        // the last multiple of one or the last replacement; other multiples leave the count alone.
        if (multi == 0 || multi == 509) {
            ++extremes_;
            if (extremes_ == 4) {
                last_diff_ = diff;
                extremes_ = 0;
            }
        }
    }

    // diff / last rounded half up in single precision, limited to 0..509. A
    // ratio an int32 cannot hold counts as 0, as the x86 conversion gives.
    static uint32_t multiple_of(int32_t diff, int32_t last) {
        // For diff 300 and last 100, 3.5 gives 3; 50 and 100 give 1; 49 and 100 give 0.99 and so
        // 0; a negative ratio also gives 0.
        const float ratio = static_cast<float>(diff) / static_cast<float>(last) + 0.5f;
        if (ratio < 1.0f || ratio >= 2147483648.0f) return 0;
        if (ratio >= 509.0f) return 509;
        return static_cast<uint32_t>(ratio);
    }

    int64_t last_time_;
    int32_t last_diff_ = 0;
    int extremes_ = 0;
    ArithmeticModel multiple_{512, true};
    ArithmeticModel first_{3, true};
    IntegerCompressor time_ = coder(32, 6);
};

// RGB12: the six colour bytes in record order, each a bit of the change mask
// and a context of its own.
class RgbWriter final : public ItemWriter {
public:
    explicit RgbWriter(const uint8_t* first) { std::copy_n(first, 6, last_.begin()); }

    void write(ArithmeticEncoder& enc, const uint8_t* p) override {
        uint32_t mask = 0;
        // Byte 5 goes in first and ends up as the top bit: a change in byte 0 alone gives mask 1,
        // in byte 5 alone 32.
        for (int b = 5; b >= 0; --b) mask = mask * 2 + (p[b] != last_[b]);
        enc.encode_symbol(changed_, mask);
        for (uint32_t b = 0; b < 6; ++b) {
            if (p[b] != last_[b]) bytes_.compress(enc, last_[b], p[b], b);
        }
        std::copy_n(p, 6, last_.begin());
    }

private:
    std::array<uint8_t, 6> last_{};
    ArithmeticModel changed_{64, true};
    IntegerCompressor bytes_ = coder(8, 6);
};

// Wavepacket13: descriptor index, then (after it) offset u64, packet size
// u32, return point and the x/y/z direction as 32-bit patterns.
class WavepacketWriter final : public ItemWriter {
public:
    // The descriptor index byte is left out of the stored state; it is coded on its own with no
    // prediction.
    explicit WavepacketWriter(const uint8_t* first) { std::copy_n(first + 1, 28, last_.begin()); }

    void write(ArithmeticEncoder& enc, const uint8_t* p) override {
        enc.encode_symbol(index_, p[0]);
        const uint8_t* w = p + 1;
        // A difference that survives the cast to int32 unchanged fits in 32 bits; any other gets
        // code 3.
        const auto diff64 = static_cast<int64_t>(bytes::load<uint64_t>(w) - bytes::load<uint64_t>(last_.data()));
        const auto diff = static_cast<int32_t>(diff64);
        // Codes: 0 the same offset, 1 the last packet's end, 2 a 32-bit
        // difference, 3 stored whole. Each code picks the next one's model.
        uint32_t code = 3;
        // Code 1 holds when the offset moved by exactly the last packet size, as for a last offset
        // of 1000, size 200 and a new offset of 1200.
        if (diff64 == diff) code = diff == 0 ? 0 : diff == bytes::load<int32_t>(last_.data() + 8) ? 1 : 2;
        // Each of the four offset-code models is chosen by the previous record's code, starting
        // from model 0.
        enc.encode_symbol(offset_code_[last_code_], code);
        last_code_ = code;
        if (code == 2) {
            offset_diff_.compress(enc, last_diff_, diff, 0);
            last_diff_ = diff;
        } else if (code == 3) {
            write_whole(enc, bytes::load<uint64_t>(w));
        }
        // Packet size, return point and directions are always coded, whatever the offset code.
        packet_size_.compress(enc, i32(last_.data(), 8), i32(w, 8), 0);
        return_point_.compress(enc, i32(last_.data(), 12), i32(w, 12), 0);
        for (uint32_t axis = 0; axis < 3; ++axis) {
            direction_.compress(enc, i32(last_.data(), 16 + 4 * axis), i32(w, 16 + 4 * axis), axis);
        }
        std::copy_n(w, 28, last_.begin());
    }

private:
    static int32_t i32(const uint8_t* p, size_t at) { return bytes::load<int32_t>(p + at); }

    std::array<uint8_t, 28> last_{};
    uint32_t last_code_ = 0;
    int32_t last_diff_ = 0;
    ArithmeticModel index_{256, true};
    std::array<ArithmeticModel, 4> offset_code_{ArithmeticModel(4, true), ArithmeticModel(4, true),
                                                ArithmeticModel(4, true), ArithmeticModel(4, true)};
    IntegerCompressor offset_diff_ = coder(32, 1), packet_size_ = coder(32, 1), return_point_ = coder(32, 1);
    IntegerCompressor direction_ = coder(32, 3);
};

// Extra bytes: each byte against the same byte before, one context per byte.
class ByteWriter final : public ItemWriter {
public:
    // One context per extra byte, so the compressor is sized by the item and not by a fixed count.
    ByteWriter(const uint8_t* first, uint32_t size) : last_(first, first + size), bytes_(coder(8, size)) {}

    void write(ArithmeticEncoder& enc, const uint8_t* p) override {
        for (uint32_t b = 0; b < last_.size(); ++b) bytes_.compress(enc, last_[b], p[b], b);
        std::copy(p, p + last_.size(), last_.begin());
    }

private:
    std::vector<uint8_t> last_;
    IntegerCompressor bytes_;
};

std::unique_ptr<ItemWriter> make_writer(const LazItem& item, const uint8_t* first) {
    switch (item.type) {
        case ItemType::Point10: return std::make_unique<Point10Writer>(first);
        case ItemType::GpsTime11: return std::make_unique<GpsTimeWriter>(first);
        case ItemType::Rgb12: return std::make_unique<RgbWriter>(first);
        case ItemType::Wavepacket13: return std::make_unique<WavepacketWriter>(first);
        // Every type without a writer of its own is coded byte by byte for its declared size.
        default: return std::make_unique<ByteWriter>(first, item.size);
    }
}

}  // namespace

std::vector<uint8_t> encode_chunk(std::span<const LazItem> items, std::span<const uint8_t> records) {
    size_t size = 0;
    for (const LazItem& item : items) size += item.size;
    // Too few bytes for a single record gives an empty result, not a chunk.
    if (records.size() < size) return {};
    std::vector<uint8_t> out(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(size));
    std::vector<std::unique_ptr<ItemWriter>> writers;
    std::vector<size_t> at;
    for (const LazItem& item : items) {
        // Each offset is the previous offset plus the previous item's size: items of 20, 8 and 6
        // bytes start at 0, 20 and 28.
        at.push_back(at.empty() ? 0 : at.back() + items[at.size() - 1].size);
        writers.push_back(make_writer(item, records.data() + at.back()));
    }
    ArithmeticEncoder enc;
    // Only whole records after the first are coded; a partial record left at the end is dropped.
    for (size_t r = size; r + size <= records.size(); r += size) {
        for (size_t i = 0; i < writers.size(); ++i) writers[i]->write(enc, records.data() + r + at[i]);
    }
    enc.done();
    // The coded stream follows the raw first record directly, with no length or separator between
    // them.
    out.insert(out.end(), enc.bytes().begin(), enc.bytes().end());
    return out;
}

}  // namespace tevo::laz::v1_testing
