/*
 * Runs work on the GLib loop thread in the order it was posted. `post` appends a task under the
 * mutex and, when no drain is pending, attaches one idle source to the context; that source's
 * `dispatch` calls `run_pending`, which pops and runs tasks one at a time until the queue is empty
 * or closed. `post` returns false until `open_on_this_thread` has run. `close` stops new work and
 * runs the `drop` of each task still queued. The destructor closes the queue first, then destroys
 * any idle source still attached.
 */
#include "platform/shell/gtk/main_queue.h"

#include <glib.h>

namespace ori::shell::gtk {

// A null context is kept as null, and `g_source_attach` then uses the global default context; a
// given context is referenced here and released in the destructor.
MainQueue::MainQueue(GMainContext* context) : context_(context ? g_main_context_ref(context) : nullptr) {}

MainQueue::~MainQueue() {
    close();
    {
        std::lock_guard lock(mutex_);
        if (source_) {
            g_source_destroy(source_);
            g_source_unref(source_);
            source_ = nullptr;
        }
    }
    if (context_) g_main_context_unref(context_);
}

void MainQueue::open_on_this_thread() {
    std::lock_guard lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
    open_ = true;
}

bool MainQueue::on_loop_thread() const {
    std::lock_guard lock(mutex_);
    return open_ && loop_thread_ == std::this_thread::get_id();
}

bool MainQueue::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

bool MainQueue::post(Task task) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    tasks_.push_back(std::move(task));
    if (!scheduled_) {
        // One idle source drains the whole queue; a new one is attached only once it went empty,
        // so work never overtakes earlier work.
        scheduled_ = true;
        // The earlier source removed itself when its drain ended; this only drops the reference
        // still held on it.
        if (source_) g_source_unref(source_);
        source_ = g_idle_source_new();
        g_source_set_priority(source_, G_PRIORITY_DEFAULT);
        g_source_set_callback(source_, &MainQueue::dispatch, this, nullptr);
        g_source_attach(source_, context_);
    }
    return true;
}

int MainQueue::dispatch(void* self) {
    static_cast<MainQueue*>(self)->run_pending();
    // The source goes after each drain, which is why `post` attaches a fresh one whenever
    // `scheduled_` is false.
    return G_SOURCE_REMOVE;
}

void MainQueue::run_pending() {
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            // `scheduled_` is cleared under the same lock as the emptiness check. A post that
            // lands before this check is drained by this loop, and a post that lands after it sees
            // false and attaches a new source.
            if (tasks_.empty() || !open_) {
                scheduled_ = false;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs outside the lock, so a task may itself post more work.
        if (task.work) task.work();
    }
}

void MainQueue::close() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        dropped.swap(tasks_);
    }
    // The drops run after the lock is released, so one may call back into the queue; its `post`
    // just returns false.
    for (auto& task : dropped)
        if (task.drop) task.drop();
}

}  // namespace ori::shell::gtk
