#pragma once
// A gate for threads that start early in the process but must not begin their toolkit work
// (their first use of GLib's type system: GIO, D-Bus) while the main thread may still be inside
// the toolkit's own set-up. A class initialisation there holds the type system's lock while it
// waits for types that such a thread may be registering at that moment, and the two then wait
// for each other for good. The main thread holds the gate before it starts such threads and
// releases it once its start-up is done; a gate nobody holds is open.
#include <condition_variable>
#include <mutex>

namespace ori {

class StartGate {
public:
    void hold();
    void release();
    // Waits until the gate is open or `stop()` is true (checked again at every `wake`).
    template <class Stop>
    void wait(Stop stop) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !held_ || stop(); });
    }
    // Makes the waiting threads look at their `stop` again.
    void wake();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
};

// The gate of the threads that use GIO beside the toolkit's main thread.
StartGate& toolkit_start_gate();

}  // namespace ori
