/*
 * Runs a fixed number of jobs on worker threads ahead of a consumer that takes them in order.
 * take(i) waits for job i. Workers claim jobs in increasing order while they stay within a job
 * count and a cost budget ahead of the wanted job. One mutex guards the shared state; work_ready_
 * wakes workers and job_done_ wakes the taker. Without worker threads, take runs each job on the
 * caller's own worker. A job's exception is stored and rethrown by take.
 */
#include "tevo/laz/decode_ahead.hpp"

#include <algorithm>

namespace tevo::laz {

DecodeAhead::DecodeAhead(size_t jobs, unsigned threads, DecodeAheadLimits limits, Cost cost, Run run)
    : jobs_(jobs), threads_(threads > 1 ? threads : 0), limits_(limits), cost_(std::move(cost)), run_(std::move(run)) {}

DecodeAhead::~DecodeAhead() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that waiting workers see it when notified.
        stop_ = true;
    }
    work_ready_.notify_all();
    for (auto& t : workers_) t.join();
}

void DecodeAhead::start() {
    started_ = true;
    if (threads_ == 0) return;
    done_.assign(jobs_, 0);
    failures_.resize(jobs_);
    const size_t n = std::min<size_t>(threads_, jobs_);
    try {
        workers_.reserve(n);
        for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
        // Out of threads or memory for them: those that started carry on.
    }
    // If no thread started, take runs jobs itself.
    if (workers_.empty()) threads_ = 0;
}

void DecodeAhead::take(size_t i) {
    if (!started_) start();
    if (workers_.empty()) {
        run_(i, own_);
        return;
    }
    std::unique_lock lock(mutex_);
    wanted_ = i;
    work_ready_.notify_all();
    job_done_.wait(lock, [&] { return done_[i] != 0; });
    // Job i's cost leaves the budget; notifying lets workers held back by the limit start.
    ahead_ -= cost_(i);
    work_ready_.notify_all();
    // Rethrows on the taker's thread and clears the slot.
    if (failures_[i]) std::rethrow_exception(std::exchange(failures_[i], nullptr));
}

bool DecodeAhead::may_start_locked() const {
    if (next_ >= jobs_) return false;
    // A job at or before the wanted one starts whatever the limits, so the job being waited for is
    // not held back.
    if (next_ <= wanted_) return true;
    // Example: with a job limit of 4 and job 10 wanted, jobs up to 14 may start if their cost
    // fits.
    return next_ - wanted_ <= limits_.jobs && ahead_ + cost_(next_) <= limits_.bytes;
}

void DecodeAhead::work() {
    DecodeWorker worker;
    std::unique_lock lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [&] { return stop_ || next_ >= jobs_ || may_start_locked(); });
        if (stop_ || next_ >= jobs_) return;
        const size_t j = next_++;
        ahead_ += cost_(j);
        // The job runs without the lock, so other workers and take can proceed.
        lock.unlock();
        std::exception_ptr failure;
        try {
            run_(j, worker);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        failures_[j] = std::move(failure);
        done_[j] = 1;
        job_done_.notify_all();
    }
}

}  // namespace tevo::laz
