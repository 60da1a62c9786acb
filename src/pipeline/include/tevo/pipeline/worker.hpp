// Worker threads of the long runs (conversion, classification): a thread with
// a 2 MiB stack whose run yields an ok text or an error text. An exception
// escaping the run ends only the worker; the waiting command learns that the
// worker ended abnormally.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tevo/common/expected.hpp"

namespace tevo::pipeline {

// What a run answers: the ok text (an output path) or an error text.
using RunResult = Expected<std::string, std::string>;

inline constexpr size_t kWorkerStackSize = 2 * 1024 * 1024;

class WorkerThread {
public:
    WorkerThread(WorkerThread&&) noexcept;
    WorkerThread& operator=(WorkerThread&&) noexcept;
    WorkerThread(const WorkerThread&) = delete;
    ~WorkerThread();  // joins a worker that was never waited for

    struct Slot;

private:
    friend Expected<WorkerThread, std::string> start_worker_thread(std::function<RunResult()> run);
    friend std::optional<RunResult> join_worker_thread(WorkerThread worker);
    WorkerThread() = default;
    std::shared_ptr<Slot> slot_;
    unsigned long handle_ = 0;
    bool joinable_ = false;
};

// Starts `run` on a new thread with a 2 MiB stack; an error text when the
// operating system refuses the thread.
Expected<WorkerThread, std::string> start_worker_thread(std::function<RunResult()> run);

// Blocks until the worker has ended, then hands over its result, or nothing
// when the run ended abnormally (an exception escaped it).
std::optional<RunResult> join_worker_thread(WorkerThread worker);

// A thread of the process as the system names it.
using ThreadHandle = unsigned long;

// Starts `body` on a new joinable thread with a 2 MiB stack, for a run that
// tells its own end: the body hands its thread (`this_thread_handle`) to
// whoever is to join it. An error text when the operating system refuses the
// thread. The body must not throw.
Expected<bool, std::string> start_self_reporting_worker(std::function<void()> body);
ThreadHandle this_thread_handle();
// Blocks until the thread has ended, its thread-local objects destroyed.
void join_thread(ThreadHandle thread);
// Lets the thread end without anyone joining it.
void detach_thread(ThreadHandle thread);

}  // namespace tevo::pipeline
