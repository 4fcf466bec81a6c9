/*
 * Copies each captured frame into the texture ring and offers its slot index to the writing loop,
 * stamping the slot with its arrival instant when a clock is set. copy_frame_into crops or pads
 * frames whose size differs from the slot.
 */
#include "recorder/frame_handler.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace vostrel {

FrameHandler::FrameHandler(FrameHandlerFlags flags)
    : slot_tx_(std::move(flags.slot_tx)),
      stop_(std::move(flags.stop)),
      ring_(std::move(flags.ring)),
      clock_(flags.clock),
      grabs_(std::move(flags.grabs)) {}

Status FrameHandler::on_frame_arrived(const FrameView& frame, CaptureControl& control) {
  // Checked before any copy, so no frame is written once the stop flag is raised.
  if (stop_ && load_flag(stop_)) {
    control.stop();
    return {};
  }
  if (!ring_) return fail("frame ring missing");
  std::optional<std::chrono::nanoseconds> grabbed;
  if (clock_) grabbed = clock_->now();
  copy_frame_into(frame, ring_->slot(next_slot_));
  ring_->set_grabbed_at(next_slot_, grabbed);
  if (grabs_ && grabbed) {
    grabs_->newest.store(grabbed->count());
    grabs_->frames.fetch_add(1);
  }
  // A full queue keeps `next_slot_`, so the next frame overwrites the same slot; the modulo wraps
  // the index back to 0 after the last slot.
  if (slot_tx_.try_send(next_slot_) == SendResult::taken) next_slot_ = (next_slot_ + 1) % TEXTURE_RING_SIZE;
  return {};
}

void copy_frame_into(const FrameView& frame, FrameBuffer& target) {
  target.allocate();
  uint8_t* out = target.bgra.data();
  const size_t out_stride = target.stride();
  // A frame without pixel data copies no rows, so the whole target turns black.
  const uint32_t rows = frame.bgra ? std::min(frame.height, target.height) : 0;
  const size_t row_bytes = size_t{std::min(frame.width, target.width)} * 4;
  for (uint32_t y = 0; y < rows; ++y) {
    uint8_t* line = out + y * out_stride;
    std::memcpy(line, frame.bgra + y * frame.stride, row_bytes);
    if (row_bytes < out_stride) std::memset(line + row_bytes, 0, out_stride - row_bytes);
  }
  // Rows below the frame's height are zeroed.
  if (rows < target.height) std::memset(out + rows * out_stride, 0, (target.height - rows) * out_stride);
}

}  // namespace vostrel
