#pragma once
// The one clock that the program sleeps and measures with, so tests can run delays fast and
// still see how long was slept.
#include <chrono>

namespace ori {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;
    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep_for(duration d) = 0;
};

// The real monotonic clock.
Clock& system_clock();

}  // namespace ori
