/*
 * Writes log lines whole to standard output unless a process-wide atomic flag has turned logging
 * off.
 */
#include "src/common/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace ori {

namespace {
std::atomic<bool> log_enabled{true};
}  // namespace

void set_log_enabled(bool enabled) { log_enabled.store(enabled, std::memory_order_relaxed); }

void log_line(std::string_view line) {
    if (!log_enabled.load(std::memory_order_relaxed)) return;
    static std::mutex mutex;
    // Joined first, so one fwrite under the lock writes the line and its break together.
    std::string whole(line);
    whole.push_back('\n');
    std::lock_guard lock(mutex);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

}  // namespace ori
