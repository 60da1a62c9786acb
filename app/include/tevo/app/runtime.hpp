// The asynchronous runtime the command tasks run on: a pool of threads that
// grows whenever every thread is busy. The long runs only start here and go
// on threads of their own (the worker queue of src/pipeline), so a task holds
// its thread for a short while only, and a cancel never waits for a run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tevo::app {

class Runtime {
public:
    // At most `max_threads` threads; tasks beyond them wait in order.
    explicit Runtime(size_t max_threads = 64);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Runs every task already spawned, then joins the threads.
    ~Runtime();

    // Starts `task` on an idle thread, or on a new one while there are fewer
    // than the maximum. A task that throws ends only itself.
    void spawn(std::function<void()> task);

    size_t thread_count() const;

private:
    void work();

    const size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tevo::app
