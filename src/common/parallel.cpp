/*
 * Splits [0, count) into near-equal ranges, one per thread, runs them, and rethrows the first
 * exception once every thread has joined.
 */
#include "src/common/parallel.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ori {

void for_each_range(std::size_t count, std::size_t parallel_from, unsigned max_threads,
                    const std::function<void(std::size_t, std::size_t)>& work) {
    unsigned threads = 1;
    // hardware_concurrency may answer 0, so the clamp keeps at least one thread.
    if (count >= parallel_from && parallel_from > 0)
        threads = std::clamp(std::min(max_threads, std::thread::hardware_concurrency()), 1u, max_threads);
    if (threads <= 1) {
        if (count > 0) work(0, count);
        return;
    }
    const auto range = [&](unsigned t) {
        // For example, count 10 over 3 threads gives [0,3), [3,6) and [6,10).
        return std::pair{count * t / threads, count * (t + 1) / threads};
    };
    std::mutex mutex;
    std::exception_ptr failure;
    const auto run = [&](unsigned t) {
        try {
            const auto [begin, end] = range(t);
            if (begin < end) work(begin, end);
        } catch (...) {
            std::lock_guard lock(mutex);
            // Only the first failure is kept; later ones are dropped.
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    unsigned t = 1;
    try {
        for (; t < threads; ++t) pool.emplace_back(run, t);
    } catch (const std::system_error&) {
        // The threads there are share what is left.
    }
    run(0);
    // Ranges whose threads could not be started run here, after range 0.
    for (unsigned rest = t; rest < threads; ++rest) run(rest);
    for (auto& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ori
