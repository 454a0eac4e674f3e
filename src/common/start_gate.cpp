#include "src/common/start_gate.h"

namespace ori {

void StartGate::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void StartGate::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

void StartGate::wake() {
    // Taken so that a waiter between its check and its sleep cannot miss the call.
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

StartGate& toolkit_start_gate() {
    static auto* gate = new StartGate;  // never destroyed: detached threads may still wait
    return *gate;
}

}  // namespace ori
