#pragma once

// A frame the program owns: what the capture's frames are copied into and
// what the media sink encodes.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <vector>

namespace vostrel {

using PixelBytes = std::pmr::vector<uint8_t>;

// One BGRA frame of the source size: rows of width × 4 bytes, top row first,
// zero (black) until written. `memory` is where the pixels live: the
// platform's frame memory maps large buffers in one step, which on a virtual
// machine is several times faster than faulting their pages in one by one.
struct FrameBuffer {
  // Pixels are allocated at once unless `deferred`: then they come with the
  // first allocate().
  FrameBuffer(uint32_t w, uint32_t h, std::pmr::memory_resource* memory = std::pmr::get_default_resource(),
              bool deferred = false)
      : width(w), height(h), bgra(memory) {
    if (!deferred) allocate();
  }
  uint32_t width;
  uint32_t height;
  PixelBytes bgra;
  size_t stride() const { return size_t{width} * 4; }
  void allocate() {
    if (bgra.empty()) bgra.resize(size_t{width} * height * 4);
  }
};

}  // namespace vostrel
