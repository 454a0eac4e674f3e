// Two Asio thread pools: one for tasks, one for blocking jobs. A counter of outstanding work
// lets tests wait until everything queued has run.
#include "platform/shell/async_runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

namespace ori::shell {

namespace {
// Set on the threads of a runtime while they run its work, so shutdown from inside does not
// try to join its own thread.
thread_local const void* current_runtime = nullptr;
}  // namespace

struct AsyncRuntime::Impl {
    Impl(unsigned workers_count, unsigned blocking_count)
        : workers(workers_count == 0 ? 1 : workers_count), blocking(blocking_count == 0 ? 1 : blocking_count) {}

    asio::thread_pool workers;
    asio::thread_pool blocking;
    std::atomic<bool> stopping{false};
    std::mutex join_mutex;
    bool joined = false;

    std::mutex idle_mutex;
    std::condition_variable idle_cv;
    std::size_t outstanding = 0;

    void begin() {
        std::lock_guard lock(idle_mutex);
        ++outstanding;
    }
    void end() {
        std::lock_guard lock(idle_mutex);
        if (--outstanding == 0) idle_cv.notify_all();
    }
};

namespace {
struct RuntimeMark {
    const void* previous;
    explicit RuntimeMark(const void* runtime) : previous(current_runtime) { current_runtime = runtime; }
    ~RuntimeMark() { current_runtime = previous; }
};
}  // namespace

AsyncRuntime::AsyncRuntime(unsigned worker_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(worker_threads, blocking_threads)) {}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

std::string AsyncRuntime::panic_reason(const std::string& what) { return fmt::format("后台任务异常终止: {}", what); }

std::string AsyncRuntime::stopped_reason() { return "异步运行时已停止，任务被取消"; }

void AsyncRuntime::spawn(std::function<void()> task) {
    if (impl_->stopping.load()) return;
    post_continuation(std::move(task));
}

// Continuations of blocking jobs always reach the worker pool: it is joined only after the
// blocking pool, so every job that ran still gets its continuation delivered.
void AsyncRuntime::post_continuation(std::function<void()> task) {
    impl_->begin();
    asio::post(impl_->workers, [this, task = std::move(task)]() mutable {
        RuntimeMark mark(this);
        try {
            task();
        } catch (...) {
            // A task owns its answers; nothing useful is left to do with the exception.
        }
        impl_->end();
    });
}

void AsyncRuntime::post_blocking(std::function<void()> job, std::function<void(std::string)> on_reject) {
    if (impl_->stopping.load()) {
        if (on_reject) on_reject(stopped_reason());
        return;
    }
    impl_->begin();
    asio::post(impl_->blocking, [this, job = std::move(job), on_reject = std::move(on_reject)]() mutable {
        RuntimeMark mark(this);
        try {
            if (impl_->stopping.load()) {
                if (on_reject) on_reject(stopped_reason());
            } else {
                job();
            }
        } catch (...) {
        }
        impl_->end();
    });
}

void AsyncRuntime::spawn_blocking_detached(std::function<void()> job) {
    auto shared = std::make_shared<std::function<void()>>(std::move(job));
    post_blocking(
        [shared] {
            try {
                (*shared)();
            } catch (...) {
            }
        },
        nullptr);
}

void AsyncRuntime::wait_idle() {
    std::unique_lock lock(impl_->idle_mutex);
    impl_->idle_cv.wait(lock, [this] { return impl_->outstanding == 0; });
}

void AsyncRuntime::shutdown() {
    impl_->stopping.store(true);
    if (current_runtime == this) return;  // the destructor or an outside caller joins
    std::lock_guard lock(impl_->join_mutex);
    if (impl_->joined) return;
    impl_->blocking.join();
    impl_->workers.join();
    impl_->joined = true;
}

bool AsyncRuntime::is_shut_down() const { return impl_->stopping.load(); }

}  // namespace ori::shell
