/*
 * Starts pthreads with a fixed stack size and carries a run's result back to the thread that waits
 * for it. A WorkerThread holds the thread handle and a shared Slot. worker_main takes its own
 * reference to that Slot, stores the job's result, or clears it if the job threw, and
 * join_worker_thread joins and then moves the result out. Self-reporting workers instead own a
 * heap std::function and are not tracked by any handle. Handles travel as unsigned long and are
 * cast back to pthread_t at each call.
 */
#include "tevo/pipeline/worker.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <cstring>
#include <memory>
#include <utility>

namespace tevo::pipeline {

// Shared by the worker and the waiting command; freed when both let go.
struct WorkerThread::Slot {
    std::function<RunResult()> run;
    std::optional<RunResult> result;  // empty after an abnormal end
};

namespace {

void* worker_main(void* arg) {
    // The thread's own reference keeps the slot alive until the run is over.
    std::shared_ptr<WorkerThread::Slot> slot(*static_cast<std::shared_ptr<WorkerThread::Slot>*>(arg));
    delete static_cast<std::shared_ptr<WorkerThread::Slot>*>(arg);
    try {
        slot->result = slot->run();
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind through
    } catch (...) {
        slot->result.reset();
    }
    // Clearing the job destroys its captures on this thread, before the waiting side takes the
    // result.
    slot->run = nullptr;
    return nullptr;
}

void* self_reporting_main(void* arg) {
    // The holder goes before the body runs, so that once the thread is
    // joined nothing of the body's is left to free.
    std::function<void()> body;
    {
        std::unique_ptr<std::function<void()>> holder(static_cast<std::function<void()>*>(arg));
        body = std::move(*holder);
    }
    body();
    return nullptr;
}

// The return value of the stack-size call is not checked, so a size the system refuses still leads
// to a create attempt.
Expected<pthread_t, std::string> start_thread(void* (*main)(void*), void* arg) {
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr); err != 0) return unexpected(std::string(std::strerror(err)));
    pthread_attr_setstacksize(&attr, kWorkerStackSize);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, main, arg);
    pthread_attr_destroy(&attr);
    if (err != 0) return unexpected(std::string(std::strerror(err)));
    return thread;
}

}  // namespace

// The moved-from object loses joinable_, so its destructor will not join the thread a second time.
WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : slot_(std::move(other.slot_)), handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
    if (this != &other) {
        // Assigning over a running worker first blocks until that worker's thread ends.
        if (joinable_) pthread_join(static_cast<pthread_t>(handle_), nullptr);
        slot_ = std::move(other.slot_);
        handle_ = other.handle_;
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

// Destroying a handle that was not joined blocks until its run finishes.
WorkerThread::~WorkerThread() {
    if (joinable_) pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

Expected<WorkerThread, std::string> start_worker_thread(std::function<RunResult()> run) {
    WorkerThread worker;
    worker.slot_ = std::make_shared<WorkerThread::Slot>();
    worker.slot_->run = std::move(run);

    // This reference goes to the thread. If the thread never starts, it is deleted here, because
    // nothing else will free it.
    auto* arg = new std::shared_ptr<WorkerThread::Slot>(worker.slot_);
    auto thread = start_thread(worker_main, arg);
    if (!thread) {
        delete arg;
        return unexpected(std::move(thread).error());
    }
    // The handle is stored as unsigned long, so pthread_t has to fit in it.
    static_assert(sizeof(pthread_t) <= sizeof(unsigned long));
    worker.handle_ = static_cast<unsigned long>(*thread);
    worker.joinable_ = true;
    return worker;
}

Expected<bool, std::string> start_self_reporting_worker(std::function<void()> body) {
    auto arg = std::make_unique<std::function<void()>>(std::move(body));
    auto thread = start_thread(self_reporting_main, arg.get());
    if (!thread) return unexpected(std::move(thread).error());
    arg.release();  // the thread's own now
    return true;
}

ThreadHandle this_thread_handle() { return static_cast<ThreadHandle>(pthread_self()); }

void join_thread(ThreadHandle thread) { pthread_join(static_cast<pthread_t>(thread), nullptr); }

void detach_thread(ThreadHandle thread) { pthread_detach(static_cast<pthread_t>(thread)); }

std::optional<RunResult> join_worker_thread(WorkerThread worker) {
    // A moved-from or already-joined worker gives nothing, just like a run that threw.
    if (!worker.joinable_) return std::nullopt;
    pthread_join(static_cast<pthread_t>(worker.handle_), nullptr);
    // Cleared so that this by-value worker's destructor does not join again.
    worker.joinable_ = false;
    std::optional<RunResult> out = std::move(worker.slot_->result);
    worker.slot_.reset();
    return out;
}

}  // namespace tevo::pipeline
