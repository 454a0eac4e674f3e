#pragma once
// One FIFO of work for the event-loop thread. Work from other threads is queued and run by a
// single idle source of the GLib main context, in request order; the owner runs work requested
// on the loop thread itself at once (see `on_loop_thread`).
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

typedef struct _GMainContext GMainContext;
struct _GSource;

namespace ori::shell::gtk {

class MainQueue {
public:
    // `drop` runs instead of `work` when the queue is closed before the work ran (so a waiter
    // can be released); it may run on any thread.
    struct Task {
        std::function<void()> work;
        std::function<void()> drop;
    };

    explicit MainQueue(GMainContext* context = nullptr);
    ~MainQueue();

    // The calling thread becomes the loop thread; the queue accepts work from now on.
    void open_on_this_thread();
    bool on_loop_thread() const;
    bool is_open() const;
    // False when the queue is not open (before the loop starts or after it ended).
    bool post(Task task);
    bool post(std::function<void()> work) { return post(Task{std::move(work), nullptr}); }
    // Stops accepting work and drops what is still queued.
    void close();

private:
    static int dispatch(void* self);
    void run_pending();

    GMainContext* context_;
    mutable std::mutex mutex_;
    std::deque<Task> tasks_;
    bool scheduled_ = false;
    struct _GSource* source_ = nullptr;  // the attached idle source while scheduled
    bool open_ = false;
    std::thread::id loop_thread_;
};

}  // namespace ori::shell::gtk
