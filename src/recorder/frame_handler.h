#pragma once

// The capture's frame handler: copies each frame into the ring slot
// `next_slot` and offers that index to the writing loop through the
// one-place queue frame_slots. The ring moves on only when the queue took
// the index, so the handler never writes the slot the loop is reading.
// The ring is written only here.

#include <cstddef>
#include <memory>

#include "platform/screen_capture.h"
#include "recorder/texture_ring.h"
#include "recorder/thread_args.h"
#include "state/shared_values.h"

namespace vostrel {

class FrameHandler final : public CaptureFrameHandler {
 public:
  explicit FrameHandler(FrameHandlerFlags flags);

  // With the stop flag raised: asks the capture to stop, copies and sends
  // nothing. Otherwise copies the frame into slot `next_slot` with the
  // instant it arrived (the grab has just ended) and offers the index
  // without blocking; a full or closed queue keeps `next_slot`.
  Status on_frame_arrived(const FrameView& frame, CaptureControl& control) override;
  void on_closed() override {}
  // The stop flag: the capture ends between frames too, so a still screen
  // that delivers no frame does not keep it running.
  bool stop_requested() const override { return stop_ && load_flag(stop_); }

  size_t next_slot() const { return next_slot_; }

 private:
  FrameSlotSender slot_tx_;
  SharedFlag stop_;
  std::shared_ptr<TextureRing> ring_;
  Clock* clock_ = nullptr;
  std::shared_ptr<GrabTimes> grabs_;
  size_t next_slot_ = 0;
};

// Copies `frame` into `target`. Frames of another size (the screen changed
// its resolution) give the overlapping top-left rectangle; the rest of
// `target` becomes black.
void copy_frame_into(const FrameView& frame, FrameBuffer& target);

}  // namespace vostrel
