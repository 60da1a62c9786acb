#include "tevo/app/runtime.hpp"

#include <cstdio>
#include <exception>
#include <system_error>

namespace tevo::app {

Runtime::Runtime(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

Runtime::~Runtime() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void Runtime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        // While stopping, the threads still running drain the queue; none is added.
        if (!stopping_ && queue_.size() > idle_ && threads_.size() < max_threads_) {
            try {
                threads_.emplace_back([this] { work(); });
                ++idle_;
            } catch (const std::system_error&) {
                // No new thread: the task waits for one of the running ones.
                if (threads_.empty()) {
                    std::fprintf(stderr, "runtime: unable to start a thread\n");
                    std::terminate();
                }
            }
        }
    }
    wake_.notify_one();
}

size_t Runtime::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void Runtime::work() {
    std::unique_lock lock(mutex_);
    // `idle_` counts this thread from its creation until it takes a task, and
    // again once the task is done.
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping, and nothing left to run
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "runtime: task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "runtime: task failed\n");
        }
        task = nullptr;  // what it holds is released outside the lock
        lock.lock();
        ++idle_;
    }
}

}  // namespace tevo::app
