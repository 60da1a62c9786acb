// Small helpers shared by the layered (LAS 1.4) field codecs. Each of those
// codecs keeps one arithmetic coder per layer, so a reader finds every layer by
// its size; a chunk's first record is stored raw and seeds every codec, and the
// point codec sets the scanner-channel context that the others follow.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "arithmetic_decoder.hpp"
#include "arithmetic_encoder.hpp"
#include "item_codec.hpp"
#include "predictors.hpp"
#include "tevo/common/bytes.hpp"

namespace tevo::laz {

namespace layered {

// Takes `size` bytes of a layer from the chunk; false when fewer remain.
inline bool take_layer(bytes::Cursor& in, uint32_t size, const uint8_t*& data) {
    if (in.remaining() < size) return false;
    data = in.position();
    in.skip(size);
    return true;
}

// A layer being written. A layer whose values never changed within the chunk
// is stored empty: a reader then repeats the first record's value.
struct OutLayer {
    ArithmeticEncoder enc;
    bool changed = false;

    void reset() {
        enc.reset();
        changed = false;
    }
    void write_size(std::vector<uint8_t>& out) {
        if (changed) enc.done();
        bytes::append<uint32_t>(out, changed ? static_cast<uint32_t>(enc.bytes().size()) : 0u);
    }
    void write(std::vector<uint8_t>& out) const {
        if (changed) bytes::append_bytes(out, enc.bytes().data(), enc.bytes().size());
    }
};

// A layer being read, in place in the chunk's memory.
struct InLayer {
    ArithmeticDecoder dec;
    uint32_t size = 0;

    bool read_size(bytes::Cursor& in) {
        size = in.read<uint32_t>();
        return !in.failed();
    }
    // `always`: the decoder starts even on an empty layer, which then reads as
    // overrun once a record needs it.
    bool take(bytes::Cursor& in, bool always = false) {
        const uint8_t* data = nullptr;
        if (!take_layer(in, size, data)) return false;
        if (size || always) dec.init(data, size);
        return true;
    }
    bool overrun() const { return size && dec.overrun(); }
    bool used_exactly() const { return size == 0 || (!dec.overrun() && dec.bytes_consumed() == size); }
};

// The same steps over all layers of an item, in the order of their sizes.
template <class Layers>
void write_sizes(Layers& layers, std::vector<uint8_t>& out) {
    for (auto& l : layers) l.write_size(out);
}

template <class Layers>
void write_all(const Layers& layers, std::vector<uint8_t>& out) {
    for (const auto& l : layers) l.write(out);
}

template <class Layers>
bool read_sizes(Layers& layers, bytes::Cursor& in) {
    for (auto& l : layers) {
        if (!l.read_size(in)) return false;
    }
    return true;
}

template <class Layers>
bool any_overrun(const Layers& layers) {
    for (const auto& l : layers) {
        if (l.overrun()) return true;
    }
    return false;
}

template <class Layers>
bool all_used_exactly(const Layers& layers) {
    for (const auto& l : layers) {
        if (!l.used_exactly()) return false;
    }
    return true;
}

// The per-scanner-channel states of an item that follows the point codec's
// channel (colour, extra bytes, wave packets). `State` has a `Config` to make
// one, a flag `unused`, the prediction `last` and init(seed), where a seed is
// the first record's values or another channel's `last`.
//
// The switches follow the reference coder exactly: a channel new to the chunk
// starts from the previous channel's last values, but on a switch back to a
// known channel the previous channel's last values remain the prediction (and
// are the ones updated). Both directions agree, so this costs only compression.
template <class State>
class ChannelStates {
public:
    using Config = typename State::Config;
    explicit ChannelStates(Config config) : config_(config) {}

    // The chunk's first record: forgets the other channels.
    template <class Seed>
    void start(uint32_t context, const Seed* seed) {
        for (auto& s : states_) {
            if (s) s->unused = true;
        }
        current_ = context & 3;
        fresh(current_, seed);
    }

    // The models a record codes with, and the state it predicts from.
    struct Pick {
        State& models;
        State& last;
    };
    Pick select(uint32_t context) {
        uint32_t last_ctx = current_;
        if (current_ != context) {
            current_ = context & 3;
            if (!states_[current_] || states_[current_]->unused) {
                fresh(current_, std::data(states_[last_ctx]->last));
                last_ctx = current_;
            }
        }
        return {*states_[current_], *states_[last_ctx]};
    }

private:
    template <class Seed>
    void fresh(uint32_t channel, const Seed* seed) {
        auto& s = states_[channel];
        if (!s) s = std::make_unique<State>(config_);
        s->init(seed);
    }

    Config config_;
    std::array<std::unique_ptr<State>, 4> states_;
    uint32_t current_ = 0;
};

}  // namespace layered
}  // namespace tevo::laz
