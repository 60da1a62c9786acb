// Decoding ahead of a reader: jobs (the chunks of a LAZ file, the nodes of a
// COPC query) run on worker threads within a bound and are taken in order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tevo/laz/laz.hpp"

namespace tevo::laz {

// What one thread decodes with. A job makes the decompressor the first time
// it needs one and keeps its compressed bytes in `bytes`.
struct DecodeWorker {
    std::unique_ptr<ChunkDecompressor> decompressor;
    std::vector<uint8_t> bytes;
};

// How far workers may run ahead of the job taken last. The job the reader
// waits for is always run, whatever it costs.
struct DecodeAheadLimits {
    size_t jobs = SIZE_MAX;       // jobs started past the one taken last
    uint64_t bytes = UINT64_MAX;  // what the jobs run and not yet taken cost together
};

// Runs jobs 0..n-1 on worker threads and hands them out in order. The caller
// keeps the results: `run(i, worker)` stores job i where the caller can find
// it once take(i) returns. `run` is also where a cache hooks in: a job may
// find its result kept and decode nothing.
class DecodeAhead {
public:
    using Run = std::function<void(size_t, DecodeWorker&)>;
    // What job i holds from the moment it starts until it is taken.
    using Cost = std::function<uint64_t(size_t)>;

    // With `threads` of 1 or fewer, take() runs each job itself; so it does
    // when no thread can be started.
    DecodeAhead(size_t jobs, unsigned threads, DecodeAheadLimits limits, Cost cost, Run run);
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;
    ~DecodeAhead();

    // Waits for job i, the next in order; the jobs before it are given back
    // and their results may be overwritten. The workers start at the first
    // call. Throws again what running job i threw on a worker (memory ran
    // out).
    void take(size_t i);
    // Threads running jobs ahead: 0 when take() runs them.
    unsigned threads() const { return threads_; }

private:
    void start();
    void work();
    bool may_start_locked() const;

    const size_t jobs_;
    unsigned threads_;
    const DecodeAheadLimits limits_;
    const Cost cost_;
    const Run run_;
    bool started_ = false;
    DecodeWorker own_;  // when take() runs the jobs

    std::mutex mutex_;
    std::condition_variable work_ready_;  // a job was taken, or stop
    std::condition_variable job_done_;
    std::vector<char> done_;
    std::vector<std::exception_ptr> failures_;
    size_t next_ = 0;     // the next job a worker starts
    size_t wanted_ = 0;   // the job the reader waits for or took last
    uint64_t ahead_ = 0;  // cost of the jobs started and not yet taken
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace tevo::laz
