// Hashes for the keys of the project's hash tables. The tables find a key's
// bucket from the low bits of its hash, so every input bit must reach them:
// neighbouring cells and octree keys differ in a few low bits of one word.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tevo::hash {

// One 64 x 64 -> 128-bit multiply, folded: each output bit depends on
// every input bit.
constexpr uint64_t mix(uint64_t v) {
    __extension__ using Wide = unsigned __int128;
    const Wide m = static_cast<Wide>(v) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

// The hash of several words, in order.
template <class... Words>
constexpr uint64_t words(uint64_t first, Words... rest) {
    uint64_t h = mix(first);
    ((h = mix(h ^ static_cast<uint64_t>(rest))), ...);
    return h;
}

// For tables keyed by one 64-bit word.
struct Word {
    size_t operator()(uint64_t v) const noexcept { return static_cast<size_t>(mix(v)); }
};

}  // namespace tevo::hash
