#pragma once

// Memory for frame buffers. Blocks of 1 MiB and more are mapped with their
// pages populated in one call (MAP_POPULATE), zeroed by the kernel, instead
// of being faulted in page by page on first use: 8 MB took 2.5 ms that way
// against 30 ms of page faults on a virtual machine, and the faults would
// fall in a recording's first frames. Smaller blocks come from the heap.

#include <memory_resource>

namespace vostrel {

// One process-wide instance; safe from any thread.
std::pmr::memory_resource* frame_memory();

}  // namespace vostrel
