#pragma once
// A clock for tests of delays: sleeps are recorded and pass in fake time at once, with a short
// real pause so the shell's loop thread gets on with posted work meanwhile.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "src/common/clock.h"

namespace ori::testing {

class RecordingClock final : public Clock {
public:
    explicit RecordingClock(std::chrono::microseconds real_pause = std::chrono::milliseconds(1))
        : real_pause_(real_pause) {}

    time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_for(duration d) override {
        {
            std::lock_guard lock(mutex_);
            now_ += d;
            sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        }
        std::this_thread::sleep_for(real_pause_);
    }
    std::vector<std::chrono::milliseconds> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    std::chrono::milliseconds total() {
        std::lock_guard lock(mutex_);
        std::chrono::milliseconds sum{0};
        for (auto s : sleeps_) sum += s;
        return sum;
    }

private:
    std::chrono::microseconds real_pause_;
    std::mutex mutex_;
    time_point now_{};
    std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace ori::testing
