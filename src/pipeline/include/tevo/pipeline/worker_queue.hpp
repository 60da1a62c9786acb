// The long runs of the whole process (conversions and classifications
// together) take their turn here: a few go at once, each on a worker thread
// of its own, and the others wait in order without holding any thread. A run
// tells its own end: nothing waits for it, so the threads of the command
// runtime stay free for quick commands and cancels however many runs there
// are, and the memory of all runs together is that of the few going at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tevo/app/app_handle.hpp"
#include "tevo/pipeline/cancel_flags.hpp"
#include "tevo/pipeline/worker.hpp"

namespace tevo::pipeline {

// Runs going at once in the process; each holds up to the COPC writer's
// memory budget.
inline constexpr size_t kRunsAtOnce = 2;

// The message of the progress event of a run that waits for its turn.
inline constexpr const char* kWaitingForTurn = "Waiting for other runs to finish...";

struct LongRun {
    // The cancel flags of the run's kind and its key there. When the run
    // ends (not when a cancel ends it before it starts) the key's entry is
    // removed.
    CancelFlagMap* flags = nullptr;
    std::string key;
    // The answer of a run that a cancel ended before it started, and the
    // words before the system's reason when its thread cannot be started.
    std::string cancelled_text;
    std::string start_failure;
    // The run itself, on its worker thread.
    std::function<RunResult()> run;
    // Sends the event saying that the run waits for its turn.
    std::function<void()> waiting;
    // Sends the run's last event and makes the command's answer from its
    // outcome: the run's result, or nothing when it ended abnormally (an
    // exception escaped it). Must not throw.
    std::function<app::CommandResult(std::optional<RunResult>)> conclude;
    // Takes the answer, exactly once: the last thing done for the run.
    app::Resolver done;

    // The queue's, between the run's end and its answer.
    std::optional<RunResult> outcome;
    ThreadHandle thread = 0;
    LongRun* next_ended = nullptr;
};

class WorkerQueue {
public:
    // Starts the thread that answers the runs that ended.
    explicit WorkerQueue(size_t at_once);
    WorkerQueue(const WorkerQueue&) = delete;
    WorkerQueue& operator=(const WorkerQueue&) = delete;

    // Starts the run now when fewer than `at_once` are going, else keeps it
    // waiting (and says so through its `waiting`). Either way the run is
    // answered through its `done` exactly once; never throws.
    void submit(std::unique_ptr<LongRun> run) noexcept;

    // Ends at once, with their `cancelled_text`, the waiting runs of `flags`
    // under `key`. Runs already going see the flag themselves.
    void cancel_waiting(const CancelFlagMap& flags, const std::string& key) noexcept;

    size_t going() const;
    size_t waiting() const;

    // Around a fork: a child process has none of its parent's runs and none
    // of its threads, so its queue starts empty and its runs answer from
    // their own threads.
    void before_fork() noexcept;
    void after_fork_in_parent() noexcept;
    void after_fork_in_child() noexcept;

private:
    // Starts the worker of a run that holds a slot.
    void start(std::unique_ptr<LongRun> run) noexcept;
    void on_worker(LongRun* run);
    // The slot of a run that ended: handed to the next waiting run, which
    // is returned to be started, or given back when none waits.
    std::unique_ptr<LongRun> release() noexcept;
    void end_cancelled(std::list<std::unique_ptr<LongRun>>& runs) noexcept;
    // The answering thread: joins each worker that ended, then answers its
    // run, so that the answer comes once all the run's thread held (its
    // thread-local objects too) is given back.
    static void* answerer_main(void* queue);
    void answer_ended();

    std::mutex ended_mutex_;
    std::condition_variable ended_changed_;
    LongRun* ended_first_ = nullptr;  // in the order they ended
    LongRun* ended_last_ = nullptr;
    bool answerer_ = false;  // false when its thread could not be started

    const size_t at_once_;
    mutable std::mutex mutex_;
    size_t going_ = 0;
    std::list<std::unique_ptr<LongRun>> waiting_;
};

// Runs `start`, a command that answers later through the resolver it is
// given, and waits for that answer: the command as a blocking call.
app::CommandResult wait_for_answer(const std::function<void(app::Resolver&)>& start);

// The process's queue, created on first use and never destroyed: a run's
// thread may still be ending when the process does.
WorkerQueue& worker_queue();

}  // namespace tevo::pipeline
