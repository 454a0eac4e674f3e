#pragma once
// Splitting work over a few threads when there is enough of it to pay for them.
#include <cstddef>
#include <functional>

namespace ori {

// Calls `work(begin, end)` on consecutive ranges that together cover [0, count): on the calling
// thread alone below `parallel_from` items, else on up to `max_threads` threads (fewer when the
// machine has fewer cores or threads cannot be started). Returns when every range is done; an
// exception from any range is rethrown here.
void for_each_range(std::size_t count, std::size_t parallel_from, unsigned max_threads,
                    const std::function<void(std::size_t begin, std::size_t end)>& work);

}  // namespace ori
