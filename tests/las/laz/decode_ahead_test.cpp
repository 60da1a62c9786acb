// The decode-ahead queue on its own: order, the bounds on running ahead, and
// failures handed to the reader at the job that failed.
#include "tevo/laz/decode_ahead.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tevo::laz {
namespace {

struct Case {
    const char* name;
    unsigned threads;
    DecodeAheadLimits limits;
    uint64_t cost;  // of every job
};

// Each job records how far ahead of the reader it started; the reader checks
// every result in order.
TEST(DecodeAhead, JobsComeInOrderAndWorkersStayWithinTheirLimits) {
    const Case cases[] = {
        {"inline", 1, {}, 1},
        {"unbounded", 4, {}, 1},
        {"two jobs ahead", 4, {2, UINT64_MAX}, 1},
        {"byte budget of three jobs", 4, {SIZE_MAX, 30}, 10},
        // A job dearer than the whole budget still runs once it is wanted.
        {"every job over the budget", 4, {SIZE_MAX, 5}, 10},
    };
    constexpr size_t kJobs = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> results(kJobs, 0);
        std::atomic<size_t> taken{0};
        std::atomic<size_t> farthest{0};
        DecodeAhead queue(
            kJobs, c.threads, c.limits, [&](size_t) { return c.cost; },
            [&](size_t i, DecodeWorker&) {
                const size_t ahead = i - std::min(i, taken.load());
                size_t f = farthest.load();
                while (ahead > f && !farthest.compare_exchange_weak(f, ahead)) {
                }
                results[i] = i * 7 + 1;
            });
        for (size_t i = 0; i < kJobs; ++i) {
            taken = i;
            queue.take(i);
            ASSERT_EQ(results[i], i * 7 + 1) << i;
        }
        const size_t by_bytes =
            c.limits.bytes == UINT64_MAX ? SIZE_MAX : std::max<uint64_t>(c.limits.bytes / c.cost, 1);
        EXPECT_LE(farthest.load(), std::min(c.limits.jobs, by_bytes));
        EXPECT_EQ(queue.threads(), c.threads > 1 ? c.threads : 0u);
    }
}

TEST(DecodeAhead, AJobThatThrowsFailsOnlyItsOwnTake) {
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        std::vector<int> results(10, 0);
        DecodeAhead queue(
            results.size(), threads, {}, [](size_t) { return uint64_t{1}; },
            [&](size_t i, DecodeWorker&) {
                if (i == 4) throw std::runtime_error("job 4");
                results[i] = 1;
            });
        for (size_t i = 0; i < results.size(); ++i) {
            if (i == 4) {
                EXPECT_THROW(queue.take(i), std::runtime_error);
            } else {
                queue.take(i);
                EXPECT_EQ(results[i], 1) << i;
            }
        }
    }
}

// A reader that stops early leaves workers waiting for room: destroying the
// queue must end them.
TEST(DecodeAhead, AQueueLeftEarlyEndsItsWorkers) {
    DecodeAhead queue(
        1000, 4, {1, UINT64_MAX}, [](size_t) { return uint64_t{1}; }, [](size_t, DecodeWorker&) {});
    queue.take(0);
    queue.take(1);
}

// The reader waits for the workers, so none may run below the reader's own
// priority: on a busy machine the reader would then go at their pace. The
// reader runs at a lowered priority of its own here, as a run may.
TEST(DecodeAhead, WorkersRunAtTheReadersPriority) {
    constexpr size_t kJobs = 16;
    std::vector<int> job_nice(kJobs, -100);
    int reader_nice = -100;
    std::thread reader([&] {
        const auto tid = static_cast<id_t>(::gettid());
        errno = 0;
        const int now = ::getpriority(PRIO_PROCESS, tid);
        ASSERT_FALSE(now == -1 && errno != 0);
        ASSERT_EQ(::setpriority(PRIO_PROCESS, tid, std::min(now + 4, 18)), 0);
        reader_nice = ::getpriority(PRIO_PROCESS, tid);
        DecodeAhead queue(
            kJobs, 3, {}, [](size_t) { return uint64_t{1}; },
            [&](size_t i, DecodeWorker&) { job_nice[i] = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
        for (size_t i = 0; i < kJobs; ++i) queue.take(i);
    });
    reader.join();
    for (size_t i = 0; i < kJobs; ++i) EXPECT_EQ(job_nice[i], reader_nice) << i;
}

}  // namespace
}  // namespace tevo::laz
