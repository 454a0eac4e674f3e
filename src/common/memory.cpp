/*
 * Prepares a buffer before its first write: huge-page advice on its aligned 2 MiB pieces, then its
 * whole pages populated in one call.
 */
#include "src/common/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace ori {

void map_large_buffer(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // Rounded inward: begin at 1 MiB with 4 MiB of bytes gives first 2 MiB and last 4 MiB, so one
    // huge piece.
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t to = (begin + bytes) & ~(page - 1);
#ifdef MADV_POPULATE_WRITE
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#endif
}

}  // namespace ori
