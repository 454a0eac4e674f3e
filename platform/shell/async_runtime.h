#pragma once
// The asynchronous task runtime: tasks beside the event loop, and a blocking pool whose jobs
// can be awaited. A job that ends abnormally (throws) or is cancelled makes its join fail.
// Built on Asio thread pools.
#include <functional>
#include <memory>
#include <string>

#include "src/common/result.h"

namespace ori::shell {

class AsyncRuntime {
public:
    AsyncRuntime(unsigned worker_threads = 4, unsigned blocking_threads = 16);
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // Starts a task on the worker pool and returns at once. After shutdown the task is dropped.
    // A task that throws is ended quietly; it must answer its own callers before that.
    void spawn(std::function<void()> task);

    // Runs `job` on the blocking pool, then `then` with its result back on the worker pool.
    // The join fails (an error holding the runtime's reason) when the job throws or the runtime
    // is shutting down. `then` is called exactly once in every case.
    template <class T>
    void spawn_blocking(std::function<T()> job, std::function<void(Result<T> joined)> then) {
        auto shared_job = std::make_shared<std::function<T()>>(std::move(job));
        auto shared_then = std::make_shared<std::function<void(Result<T>)>>(std::move(then));
        post_blocking(
            [this, shared_job, shared_then] {
                auto outcome = std::make_shared<Result<T>>(run_caught<T>(*shared_job));
                // Back on the worker pool, which keeps running until every blocking job has ended.
                post_continuation([shared_then, outcome] { (*shared_then)(std::move(*outcome)); });
            },
            [shared_then](std::string reason) { (*shared_then)(fail(std::move(reason))); });
    }

    // Fire-and-forget job on the blocking pool.
    void spawn_blocking_detached(std::function<void()> job);

    // Waits until every queued task and job has run; for tests.
    void wait_idle();
    // Stops accepting work and joins the threads. Queued blocking jobs that have not started
    // are cancelled (their joins fail); queued tasks still run.
    void shutdown();
    bool is_shut_down() const;

    // The runtime's reasons for a failed join.
    static std::string panic_reason(const std::string& what);
    static std::string stopped_reason();

private:
    template <class T>
    static Result<T> run_caught(std::function<T()>& job) {
        try {
            return Result<T>(std::in_place, job());
        } catch (const std::exception& e) {
            return fail(panic_reason(e.what()));
        } catch (...) {
            return fail(panic_reason("未知异常"));
        }
    }
    // Posts to the blocking pool; `on_reject` runs when the job cannot be queued or is cancelled.
    void post_blocking(std::function<void()> job, std::function<void(std::string)> on_reject);
    void post_continuation(std::function<void()> task);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ori::shell
