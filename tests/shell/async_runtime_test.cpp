/*
 * Tests AsyncRuntime, which runs fire-and-forget tasks through spawn and blocking jobs through
 * spawn_blocking, whose result or error reaches a continuation. Results travel as Result<T>: a
 * thrown exception becomes the error built by panic_reason, and a job still queued at shutdown
 * gets stopped_reason. The tests check that work leaves the calling thread and that wait_idle
 * waits for everything spawned. They also check that a nested Result keeps the worker's own error,
 * that shutdown runs every continuation once, and that a throwing task leaves the pool working.
 */
#include "platform/shell/async_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace ori::shell {
namespace {

TEST(AsyncRuntime, SpawnRunsOnAnotherThreadAndWaitIdleWaitsForAll) {
    AsyncRuntime runtime(2, 2);
    std::atomic<int> ran{0};
    std::atomic<bool> other_thread{true};
    const auto self = std::this_thread::get_id();
    // Fifty tasks force queuing, and each task notes whether it ran on the test's own thread.
    for (int i = 0; i < 50; ++i)
        runtime.spawn([&] {
            if (std::this_thread::get_id() == self) other_thread = false;
            ++ran;
        });
    // Without this wait, the counters could be read while tasks are still queued.
    runtime.wait_idle();
    EXPECT_EQ(ran.load(), 50);
    EXPECT_TRUE(other_thread.load());
}

TEST(AsyncRuntime, BlockingJoinDeliversValueOrTheReasonOfAThrow) {
    AsyncRuntime runtime(1, 1);
    std::promise<Result<int>> good, bad;
    runtime.spawn_blocking<int>([] { return 42; }, [&](Result<int> r) { good.set_value(std::move(r)); });
    runtime.spawn_blocking<int>([]() -> int { throw std::runtime_error("boom"); },
                                [&](Result<int> r) { bad.set_value(std::move(r)); });
    auto g = good.get_future().get();
    auto b = bad.get_future().get();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(*g, 42);
    ASSERT_FALSE(b.has_value());
    // The error is exactly the text panic_reason builds from the exception message, so
    // continuations can compare it.
    EXPECT_EQ(b.error(), AsyncRuntime::panic_reason("boom"));
}

TEST(AsyncRuntime, NestedResultKeepsTheWorkersOwnError) {
    AsyncRuntime runtime(1, 1);
    std::promise<Result<Result<int>>> done;
    runtime.spawn_blocking<Result<int>>([]() -> Result<int> { return fail("worker said no"); },
                                        [&](Result<Result<int>> r) { done.set_value(std::move(r)); });
    auto r = done.get_future().get();
    // The outer Result reports that the join worked, while the inner one carries the worker's own
    // failure untouched.
    ASSERT_TRUE(r.has_value());  // joined
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error(), "worker said no");
}

TEST(AsyncRuntime, JobsQueuedAtShutdownFailTheirJoinAndEveryContinuationRunsOnce) {
    AsyncRuntime runtime(1, 1);
    std::promise<void> release, started;
    auto gate = release.get_future().share();
    auto started_future = started.get_future();
    std::atomic<int> calls{0}, failures{0}, values{0};
    // The first job holds the only blocking thread; the rest are queued behind it.
    for (int i = 0; i < 5; ++i)
        runtime.spawn_blocking<int>(
            [gate, i, &started] {
                if (i == 0) {
                    started.set_value();
                    gate.wait();
                }
                return i;
            },
            [&](Result<int> r) {
                ++calls;
                if (r)
                    ++values;
                else if (r.error() == AsyncRuntime::stopped_reason())
                    ++failures;
            });
    // Waiting until job 0 runs ensures it holds the blocking thread before shutdown, so jobs 1 to
    // 4 are still queued.
    started_future.wait();
    // shutdown runs on another thread because it does not return until the running job ends, and
    // that job only ends once the gate is released below.
    std::thread stopper([&] { runtime.shutdown(); });
    while (!runtime.is_shut_down()) std::this_thread::yield();
    // Released only after is_shut_down() is true, so no queued job can start, and job 0 returns 0,
    // which counts as the one value.
    release.set_value();
    stopper.join();
    EXPECT_EQ(calls.load(), 5);
    EXPECT_EQ(values.load(), 1);  // the job already running completes
    EXPECT_EQ(failures.load(), 4);

    // After shutdown a join fails at once with the reason.
    std::optional<Result<int>> late;
    // After shutdown, the continuation runs inside spawn_blocking itself, which is why late is
    // already set on the next line.
    runtime.spawn_blocking<int>([] { return 1; }, [&](Result<int> r) { late = std::move(r); });
    ASSERT_TRUE(late.has_value());
    ASSERT_FALSE(late->has_value());
    EXPECT_EQ(late->error(), AsyncRuntime::stopped_reason());
}

TEST(AsyncRuntime, ThrowingTaskDoesNotStopThePool) {
    AsyncRuntime runtime(1, 1);
    std::atomic<bool> later{false};
    runtime.spawn([] { throw std::runtime_error("task fault"); });
    runtime.spawn([&] { later = true; });
    // A thrown value that is not an exception, on the detached blocking path, must also be
    // contained.
    runtime.spawn_blocking_detached([] { throw 7; });
    runtime.wait_idle();
    EXPECT_TRUE(later.load());
}

}  // namespace
}  // namespace ori::shell
