#pragma once

// The ring of frame buffers that the capture thread fills and the writing
// loop reads. Ordering rests on the slot protocol alone: the capture writes
// only its next slot, which (once the loop has taken an index from the
// one-place queue frame_slots) is never the slot the loop reads. Before the
// first index arrives the loop reads `blank()`, which nobody writes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bounded_queue.h"

namespace vostrel {

inline constexpr size_t TEXTURE_RING_SIZE = 3;
inline constexpr size_t FRAME_SLOT_CAPACITY = 1;

// One BGRA frame of the source size: rows of width × 4 bytes, top row first.
struct FrameBuffer {
  FrameBuffer(uint32_t w, uint32_t h) : width(w), height(h), bgra(size_t{w} * h * 4, 0) {}
  uint32_t width;
  uint32_t height;
  std::vector<uint8_t> bgra;
  size_t stride() const { return size_t{width} * 4; }
};

class TextureRing {
 public:
  TextureRing(uint32_t width, uint32_t height)
      : slots_{FrameBuffer(width, height), FrameBuffer(width, height), FrameBuffer(width, height)},
        blank_(width, height) {}

  uint32_t width() const { return blank_.width; }
  uint32_t height() const { return blank_.height; }
  FrameBuffer& slot(size_t index) { return slots_[index]; }
  const FrameBuffer& slot(size_t index) const { return slots_[index]; }
  // Zeroed (black) frame for the ticks before the first index.
  const FrameBuffer& blank() const { return blank_; }

 private:
  std::array<FrameBuffer, TEXTURE_RING_SIZE> slots_;
  FrameBuffer blank_;
};

using FrameSlotSender = Sender<size_t>;
using FrameSlotReceiver = Receiver<size_t>;

}  // namespace vostrel
