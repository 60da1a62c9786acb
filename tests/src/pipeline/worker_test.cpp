/*
 * Checks that a run on a worker thread hands back its RunResult through join_worker_thread. The
 * outer result says whether the worker finished, and the inner one holds the run's path or error
 * text. An exception escaping the run must leave the outer result empty instead of reaching the
 * test.
 */
#include "tevo/pipeline/worker.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tevo::pipeline {
namespace {

TEST(WorkerThread, HandsOverTheRunsResult) {
    // start_worker_thread returns an engaged value only when the thread started, so the test stops
    // at once otherwise.
    auto ok = start_worker_thread([] { return RunResult(std::string("/out.copc.laz")); });
    ASSERT_TRUE(ok);
    auto r = join_worker_thread(std::move(*ok));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(r->value(), "/out.copc.laz");

    auto err = start_worker_thread([] { return RunResult(unexpected(std::string("File contains no points"))); });
    ASSERT_TRUE(err);
    auto e = join_worker_thread(std::move(*err));
    ASSERT_TRUE(e.has_value());
    ASSERT_FALSE(e->has_value());
    EXPECT_EQ(e->error(), "File contains no points");
}

TEST(WorkerThread, EscapingExceptionEndsOnlyTheWorker) {
    auto w = start_worker_thread([]() -> RunResult { throw std::logic_error("fault inside the run"); });
    ASSERT_TRUE(w);
    EXPECT_FALSE(join_worker_thread(std::move(*w)).has_value());
}

}  // namespace
}  // namespace tevo::pipeline
