#include "tevo/pipeline/worker_queue.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <condition_variable>
#include <utility>

namespace tevo::pipeline {

namespace {

// Removes the run's cancel entry when asked, sends its last event and hands
// its answer over. Everything the run held is let go of before the answer
// goes out: whoever takes the answer may count on the run's memory being
// given back.
void finish_run(std::unique_ptr<LongRun> run, std::optional<RunResult> outcome, bool remove_flag) noexcept {
    run->run = nullptr;
    run->waiting = nullptr;
    if (remove_flag) run->flags->erase(run->key);  // a broken lock skips the removal silently
    app::CommandResult answer = run->conclude(std::move(outcome));
    app::Resolver done = std::move(run->done);
    run.reset();
    try {
        done(std::move(answer));
    } catch (...) {
        // The answer's taker failed: there is no one else to tell.
    }
}

// The answer of a run whose thread could not be started; nothing (an
// abnormal end) when even its text cannot be made.
std::optional<RunResult> start_failed(const LongRun& run, const std::string& reason) noexcept {
    try {
        return RunResult(unexpected(run.start_failure + reason));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

WorkerQueue::WorkerQueue(size_t at_once) : at_once_(at_once == 0 ? 1 : at_once) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, answerer_main, this) == 0) {
        pthread_detach(thread);
        answerer_ = true;
    }
}

void* WorkerQueue::answerer_main(void* queue) {
    static_cast<WorkerQueue*>(queue)->answer_ended();
    return nullptr;
}

void WorkerQueue::answer_ended() {
    for (;;) {
        LongRun* raw = nullptr;
        {
            std::unique_lock lock(ended_mutex_);
            ended_changed_.wait(lock, [&] { return ended_first_ != nullptr; });
            raw = ended_first_;
            ended_first_ = raw->next_ended;
            if (ended_first_ == nullptr) ended_last_ = nullptr;
        }
        join_thread(raw->thread);
        std::unique_ptr<LongRun> run(raw);
        std::optional<RunResult> outcome = std::move(run->outcome);
        finish_run(std::move(run), std::move(outcome), true);
    }
}

void WorkerQueue::submit(std::unique_ptr<LongRun> run) noexcept {
    // The run's place in the queue, made before the lock is taken, so that
    // queueing cannot fail under it.
    std::list<std::unique_ptr<LongRun>> place;
    try {
        place.push_back(nullptr);
    } catch (...) {
        finish_run(std::move(run), std::nullopt, true);
        return;
    }
    bool slot = false, told = false;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (going_ < at_once_) {
                ++going_;
                slot = true;
                break;
            }
            if (told) {
                // A cancel that came while the run said it waits found
                // nothing to end: the flag tells it.
                if (run->flags->is_set(run->key)) break;
                place.front() = std::move(run);
                waiting_.splice(waiting_.end(), place);
                return;
            }
        }
        // Said outside the lock; a slot that frees meanwhile is taken above.
        try {
            if (run->waiting) run->waiting();
        } catch (...) {
            // A lost event does not stop the run.
        }
        told = true;
    }
    if (!slot) {
        std::list<std::unique_ptr<LongRun>> cancelled;
        place.front() = std::move(run);
        cancelled.splice(cancelled.end(), place);
        end_cancelled(cancelled);
        return;
    }
    start(std::move(run));
}

void WorkerQueue::start(std::unique_ptr<LongRun> run) noexcept {
    // The slot is counted; from here on the run either gets its thread or
    // ends, handing the slot on, until one starts or none is waiting.
    while (run) {
        std::string reason = "out of memory";
        LongRun* raw = run.get();
        try {
            auto started = start_self_reporting_worker([this, raw] { on_worker(raw); });
            if (started) {
                run.release();  // the worker's own now
                return;
            }
            reason = std::move(started).error();
        } catch (...) {
        }
        auto outcome = start_failed(*run, reason);
        auto next = release();
        finish_run(std::move(run), std::move(outcome), true);
        run = std::move(next);
    }
}

void WorkerQueue::on_worker(LongRun* raw) {
    std::unique_ptr<LongRun> run(raw);
    std::optional<RunResult> outcome;
    try {
        outcome = run->run();
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind through
    } catch (...) {
        outcome.reset();
    }
    // The run's job and all it holds go before the next run starts.
    run->run = nullptr;
    start(release());
    if (!answerer_) {
        detach_thread(this_thread_handle());
        finish_run(std::move(run), std::move(outcome), true);
        return;
    }
    run->outcome = std::move(outcome);
    run->thread = this_thread_handle();
    run.release();  // the answering thread's now
    {
        std::lock_guard lock(ended_mutex_);
        (ended_last_ != nullptr ? ended_last_->next_ended : ended_first_) = raw;
        ended_last_ = raw;
    }
    ended_changed_.notify_one();
}

std::unique_ptr<LongRun> WorkerQueue::release() noexcept {
    std::list<std::unique_ptr<LongRun>> cancelled;
    std::unique_ptr<LongRun> next;
    {
        std::lock_guard lock(mutex_);
        while (!waiting_.empty()) {
            // A run whose cancel came while it waited does not start.
            if (waiting_.front()->flags->is_set(waiting_.front()->key)) {
                cancelled.splice(cancelled.end(), waiting_, waiting_.begin());
                continue;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
            break;
        }
        if (!next) --going_;  // else the slot passes to `next`
    }
    end_cancelled(cancelled);
    return next;
}

void WorkerQueue::cancel_waiting(const CancelFlagMap& flags, const std::string& key) noexcept {
    std::list<std::unique_ptr<LongRun>> cancelled;
    {
        std::lock_guard lock(mutex_);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            auto here = it++;
            if ((*here)->flags == &flags && (*here)->key == key) cancelled.splice(cancelled.end(), waiting_, here);
        }
    }
    end_cancelled(cancelled);
}

void WorkerQueue::end_cancelled(std::list<std::unique_ptr<LongRun>>& runs) noexcept {
    // Their cancel entry stays: runs of the same key that are going must
    // still see it.
    for (auto& run : runs) {
        auto outcome = std::optional<RunResult>(RunResult(unexpected(std::move(run->cancelled_text))));
        finish_run(std::move(run), std::move(outcome), false);
    }
}

size_t WorkerQueue::going() const {
    std::lock_guard lock(mutex_);
    return going_;
}

size_t WorkerQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

app::CommandResult wait_for_answer(const std::function<void(app::Resolver&)>& start) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<app::CommandResult> answer;
    };
    auto slot = std::make_shared<Slot>();
    app::Resolver done = [slot](app::CommandResult r) {
        std::lock_guard lock(slot->mutex);
        slot->answer = std::move(r);
        slot->answered.notify_all();
    };
    start(done);
    std::unique_lock lock(slot->mutex);
    slot->answered.wait(lock, [&] { return slot->answer.has_value(); });
    return std::move(*slot->answer);
}

void WorkerQueue::before_fork() noexcept {
    mutex_.lock();
    ended_mutex_.lock();
}

void WorkerQueue::after_fork_in_parent() noexcept {
    ended_mutex_.unlock();
    mutex_.unlock();
}

void WorkerQueue::after_fork_in_child() noexcept {
    // The parent's runs are the parent's to answer: what they hold stays
    // untouched here.
    going_ = 0;
    for (auto& run : waiting_) (void)run.release();
    waiting_.clear();
    ended_first_ = ended_last_ = nullptr;
    answerer_ = false;
    ended_mutex_.unlock();
    mutex_.unlock();
}

WorkerQueue& worker_queue() {
    static WorkerQueue* queue = [] {
        auto* q = new WorkerQueue(kRunsAtOnce);
        pthread_atfork([] { worker_queue().before_fork(); }, [] { worker_queue().after_fork_in_parent(); },
                       [] { worker_queue().after_fork_in_child(); });
        return q;
    }();
    return *queue;
}

}  // namespace tevo::pipeline
