#pragma once

// Scripted display enumeration and screen capture for the capture set-up.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/displays.h"
#include "platform/screen_capture.h"

namespace vostrel::testing {

class ScriptedCaptureDisplays final : public Displays {
 public:
  std::vector<Display> displays;
  std::optional<std::string> enumerate_error;

  Result<std::vector<Display>> enumerate() override {
    if (enumerate_error) return fail(*enumerate_error);
    return displays;
  }
  Result<Screenshot> screenshot(const Display& display) override {
    return Screenshot{display.width, display.height,
                      std::vector<uint8_t>(size_t{display.width} * display.height * 4)};
  }
};

// Delivers up to `frames_to_deliver` frames of `frame_width` × `frame_height`
// (filled with the frame's number) until the handler stops it or answers an
// error; or fails at once with `start_error`. Records what it was asked to do.
class ScriptedScreenCapture final : public ScreenCapture {
 public:
  std::vector<MonitorHandle> handles;
  std::optional<PlatformError> enumerate_error;
  std::optional<std::string> start_error;
  uint32_t frame_width = 4;
  uint32_t frame_height = 2;
  int frames_to_deliver = 1000;
  // Runs on the capture thread before the first frame (a slow set-up).
  std::function<void()> before_first_frame;

  Result<std::vector<MonitorHandle>, PlatformError> enumerate_monitor_handles() override {
    if (enumerate_error) return fail(*enumerate_error);
    return handles;
  }

  Status capture(const MonitorHandle& monitor, uint32_t fps, CaptureFrameHandler& handler) override {
    Status result = run(monitor, fps, handler);
    handler.on_closed();
    std::lock_guard lock(mutex_);
    finished_ = true;
    finished_cv_.notify_all();
    return result;
  }

  struct Record {
    MonitorHandle monitor;
    uint32_t fps = 0;
    int frames_delivered = 0;
  };

  // Waits until a capture has returned and answers what it saw.
  Record wait_finished() {
    std::unique_lock lock(mutex_);
    finished_cv_.wait(lock, [&] { return finished_; });
    return record_;
  }

 private:
  class Control final : public CaptureControl {
   public:
    void stop() override { stopped = true; }
    bool stopped = false;
  };

  Status run(const MonitorHandle& monitor, uint32_t fps, CaptureFrameHandler& handler) {
    {
      std::lock_guard lock(mutex_);
      record_.monitor = monitor;
      record_.fps = fps;
    }
    if (start_error) return fail(*start_error);
    std::vector<uint8_t> pixels(size_t{frame_width} * frame_height * 4);
    Control control;
    if (before_first_frame) before_first_frame();
    for (int n = 1; n <= frames_to_deliver; ++n) {
      std::fill(pixels.begin(), pixels.end(), static_cast<uint8_t>(n));
      FrameView view{frame_width, frame_height, size_t{frame_width} * 4, pixels.data()};
      Status answer = handler.on_frame_arrived(view, control);
      {
        std::lock_guard lock(mutex_);
        record_.frames_delivered = n;
      }
      if (!answer) return answer;
      if (control.stopped) return {};
    }
    return {};
  }

  std::mutex mutex_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
  Record record_;
};

}  // namespace vostrel::testing
