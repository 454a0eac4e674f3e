#pragma once
// Large buffers that are filled once and soon freed (a listing of a big folder, its JSON answer).
#include <cstddef>

namespace ori {

// Asks the kernel to back the 2 MiB-aligned parts of [data, data + bytes) with huge pages, so that
// writing the buffer for the first time costs a handful of page faults instead of one per 4 KiB
// (each of which is dear on a virtual machine). Call it before the buffer is first written. A
// kernel without transparent huge pages, or a smaller buffer, is left as it is.
void prefer_huge_pages(const void* data, std::size_t bytes);

}  // namespace ori
