#pragma once
// Large buffers that are filled once and soon freed (a listing of a big folder, its JSON answer).
#include <cstddef>

namespace ori {

// Maps in the memory of [data, data + bytes) before it is first written: with huge pages where it
// spans whole 2 MiB-aligned pieces, and all of it in one call, so that filling the buffer costs no
// page fault per 4 KiB (each of which is dear on a virtual machine). A kernel without these
// requests leaves the buffer as it is.
void map_large_buffer(const void* data, std::size_t bytes);

}  // namespace ori
