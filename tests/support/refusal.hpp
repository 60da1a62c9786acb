// Allocation failures on demand. A test binary that links refusal.cpp has its
// global operator new replaced: while a Refusal lives, it refuses every block
// larger than a limit, or the n-th block from then on, by throwing
// std::bad_alloc, as when the address space runs out. It also counts the
// blocks handed out and those not yet given back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tevo::testing {

class Refusal {
public:
    static Refusal above(size_t bytes);
    // Refuses the allocation `nth` (0: the next one) and none after it; a
    // negative `nth` refuses none.
    static Refusal at(int64_t nth);
    ~Refusal() { lift(); }
    // Ends the refusal before the object goes.
    void lift() const;
    Refusal(const Refusal&) = delete;
    Refusal& operator=(const Refusal&) = delete;

private:
    Refusal() = default;
};

// Blocks handed out since the process started, and those not given back.
int64_t allocations_made();
int64_t blocks_held();

}  // namespace tevo::testing
