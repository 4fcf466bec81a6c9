#include "recorder/capture_start.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/diagnostics.h"
#include "recorder/frame_handler.h"
#include "state/recording_thread.h"

namespace vostrel {
namespace {

// How long the set-up waits for the capture's first frame before it goes on
// regardless: the X connection and the shared-memory set-up happen on the
// capture thread, and without the wait the first frames of a file are blank.
constexpr std::chrono::seconds FIRST_FRAME_WAIT{1};

// Opened once the capture has handed over its first frame or has ended.
class FirstFrameGate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait_for(std::chrono::steady_clock::duration bound) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, bound, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Passes frames on to the recording's handler and opens the gate after the first.
class GatedFrameHandler final : public CaptureFrameHandler {
 public:
  GatedFrameHandler(FrameHandler& inner, FirstFrameGate& gate) : inner_(inner), gate_(gate) {}

  Status on_frame_arrived(const FrameView& frame, CaptureControl& control) override {
    Status answer = inner_.on_frame_arrived(frame, control);
    if (!opened_) {
      opened_ = true;
      gate_.open();
    }
    return answer;
  }
  void on_closed() override { inner_.on_closed(); }
  bool stop_requested() const override { return inner_.stop_requested(); }

 private:
  FrameHandler& inner_;
  FirstFrameGate& gate_;
  bool opened_ = false;
};

// The one diagnostics line of a capture that ended or never started.
void capture_error_line(std::string_view text) {
  diag_line("Screen capture error: " + std::string(text));
}

void capture_thread_body(std::shared_ptr<ScreenCapture> capture, MonitorHandle monitor, uint32_t fps,
                         FrameHandlerFlags flags, std::shared_ptr<FirstFrameGate> gate) {
  try {
    FrameHandler handler(std::move(flags));
    GatedFrameHandler gated(handler, *gate);
    Status ended = capture->capture(monitor, fps, gated);
    if (!ended) capture_error_line(ended.error());
  } catch (const std::exception& e) {
    capture_error_line(e.what());
  } catch (...) {
    capture_error_line("unknown exception");
  }
  gate->open();
}

}  // namespace

size_t choose_display_index(const std::vector<Display>& displays, std::optional<uint32_t> monitor_id) {
  if (!monitor_id) return 0;
  for (size_t i = 0; i < displays.size(); ++i) {
    if (displays[i].id == *monitor_id) return i;
  }
  return 0;
}

Result<MonitorHandle> choose_monitor_handle(const std::vector<MonitorHandle>& handles, size_t display_index) {
  if (handles.empty()) return fail("WGC Monitor enum: no monitor found");
  return display_index < handles.size() ? handles[display_index] : handles.front();
}

Result<std::thread> start_capture(Displays& displays, std::shared_ptr<ScreenCapture> capture,
                                  std::optional<uint32_t> monitor_id, uint32_t fps, FrameHandlerFlags flags) {
  auto listed = displays.enumerate();
  if (!listed) return fail("Screen enum: " + listed.error());
  const size_t index = choose_display_index(*listed, monitor_id);

  auto handles = capture->enumerate_monitor_handles();
  if (!handles) return fail("WGC Monitor enum: A Windows API call failed: " + handles.error().display_form());
  auto monitor = choose_monitor_handle(*handles, index);
  if (!monitor) return fail(monitor.take_error());

  auto gate = std::make_shared<FirstFrameGate>();
  Result<std::thread> thread =
      start_thread([capture = std::move(capture), monitor = *monitor, fps, flags = std::move(flags), gate] {
        capture_thread_body(capture, monitor, fps, flags, gate);
      });
  if (!thread) {
    // A capture that never starts leaves the recording running on the blank frame.
    capture_error_line("failed to start capture thread: " + thread.error());
    return std::thread();
  }
  gate->wait_for(FIRST_FRAME_WAIT);
  return thread;
}

CaptureStarter bind_capture_starter(std::shared_ptr<Displays> displays,
                                    std::shared_ptr<ScreenCapture> capture) {
  return [displays = std::move(displays), capture = std::move(capture)](
             std::optional<uint32_t> monitor_id, uint32_t fps, FrameHandlerFlags flags) -> Result<std::thread> {
    return start_capture(*displays, capture, monitor_id, fps, std::move(flags));
  };
}

}  // namespace vostrel
