#pragma once

// Screen capture of one monitor: frames of a rectangle of the screen, with
// the cursor drawn in, handed one at a time to a frame handler.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform_error.h"
#include "platform/result.h"

namespace vostrel {

// What names one monitor to the capture. On X11 a monitor is a rectangle of
// the root window, in physical pixels.
struct MonitorHandle {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const MonitorHandle&) const = default;
};

// One captured frame: BGRA, 4 bytes per pixel (the fourth byte is padding
// and may be anything), rows of `stride` bytes, top row first. The pixels
// belong to the capture and are valid only during the handler's call.
struct FrameView {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
  const uint8_t* bgra = nullptr;
};

// Lets a frame handler end the capture from inside its call.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  // The capture ends after the current handler call returns.
  virtual void stop() = 0;
};

// Implemented by the program; called by the capture on its own thread.
class CaptureFrameHandler {
 public:
  virtual ~CaptureFrameHandler() = default;
  // One call per frame, one at a time, on the capturing thread. Asking
  // `control` to stop, or answering an error, ends the capture after the call.
  virtual Status on_frame_arrived(const FrameView& frame, CaptureControl& control) = 0;
  // Called once on the capturing thread after the last frame, also when the
  // capture could not start.
  virtual void on_closed() = 0;
  // Asked on the capturing thread at every tick of the frame rate, also
  // when no frame is delivered (a still screen); true ends the capture as a
  // stop from `control` would.
  virtual bool stop_requested() const { return false; }
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The monitors of the whole screen in the system's order, the same order
  // as Displays::enumerate. Any thread; blocks for a round trip to the
  // display server. Fails with the platform error of the failing call.
  virtual Result<std::vector<MonitorHandle>, PlatformError> enumerate_monitor_handles() = 0;
  // Blocking start: captures `monitor` on the calling thread, over a
  // connection of its own, about `fps` times per second (0 counts as 1), and
  // calls `handler` with each new frame until the handler stops it, answers
  // an error or reports stop_requested. The capture follows the monitor:
  // when it moves or changes size, the frames that follow have its new
  // size; while it is gone, no frame comes. Returns then: success when the
  // handler asked to stop, else the handler's error or the capture's own
  // error text (the capture cannot start, or the display server went away).
  // Never ends the process. Safe to run on several threads at once.
  virtual Status capture(const MonitorHandle& monitor, uint32_t fps, CaptureFrameHandler& handler) = 0;
};

}  // namespace vostrel
