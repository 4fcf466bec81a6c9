#pragma once

// The ring of frame buffers that the capture thread fills and the writing
// loop reads. Ordering rests on the slot protocol alone: the capture writes
// only its next slot, which (once the loop has taken an index from the
// one-place queue frame_slots) is never the slot the loop reads. Before the
// first index arrives the loop reads `blank()`, which nobody writes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>

#include "common/bounded_queue.h"
#include "platform/frame_buffer.h"

namespace vostrel {

inline constexpr size_t TEXTURE_RING_SIZE = 3;
inline constexpr size_t FRAME_SLOT_CAPACITY = 1;

// A slot's pixels are allocated by its writer, the capture thread, before
// its first frame goes in; the blank frame by its only reader, the writing
// loop, the first time it needs it. A recording's set-up thus does not wait
// for 30 MB of frame memory, most of which its first frames bring in anyway.
class TextureRing {
 public:
  TextureRing(uint32_t width, uint32_t height,
              std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : slots_{FrameBuffer(width, height, memory, true), FrameBuffer(width, height, memory, true),
               FrameBuffer(width, height, memory, true)},
        blank_(width, height, memory, true) {}

  uint32_t width() const { return blank_.width; }
  uint32_t height() const { return blank_.height; }
  FrameBuffer& slot(size_t index) { return slots_[index]; }
  const FrameBuffer& slot(size_t index) const { return slots_[index]; }
  // When the picture in slot `index` was grabbed, on the recording's clock:
  // written with the pixels by the capture and read with them by the loop,
  // under the same slot protocol. None when the capture does not tell.
  void set_grabbed_at(size_t index, std::optional<std::chrono::nanoseconds> at) { grabbed_at_[index] = at; }
  std::optional<std::chrono::nanoseconds> grabbed_at(size_t index) const { return grabbed_at_[index]; }
  // Zeroed (black) frame for the ticks before the first index.
  const FrameBuffer& blank() {
    blank_.allocate();
    return blank_;
  }

 private:
  std::array<FrameBuffer, TEXTURE_RING_SIZE> slots_;
  std::array<std::optional<std::chrono::nanoseconds>, TEXTURE_RING_SIZE> grabbed_at_{};
  FrameBuffer blank_;
};

using FrameSlotSender = Sender<size_t>;
using FrameSlotReceiver = Receiver<size_t>;

}  // namespace vostrel
