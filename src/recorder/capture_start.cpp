#include "recorder/capture_start.h"

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "common/diagnostics.h"
#include "recorder/frame_handler.h"

namespace vostrel {
namespace {

void capture_thread_body(std::shared_ptr<ScreenCapture> capture, MonitorHandle monitor, uint32_t fps,
                         FrameHandlerFlags flags) {
  try {
    FrameHandler handler(std::move(flags));
    Status ended = capture->capture(monitor, fps, handler);
    if (!ended) diag_line("Screen capture error: " + ended.error());
  } catch (const std::exception& e) {
    diag_line(std::string("Screen capture error: ") + e.what());
  } catch (...) {
    diag_line("Screen capture error: unknown exception");
  }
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

Status start_capture(Displays& displays, std::shared_ptr<ScreenCapture> capture,
                     std::optional<uint32_t> monitor_id, uint32_t fps, FrameHandlerFlags flags) {
  auto listed = displays.enumerate();
  if (!listed) return fail("Screen enum: " + listed.error());
  const size_t index = choose_display_index(*listed, monitor_id);

  auto handles = capture->enumerate_monitor_handles();
  if (!handles) return fail("WGC Monitor enum: A Windows API call failed: " + handles.error().display_form());
  auto monitor = choose_monitor_handle(*handles, index);
  if (!monitor) return fail(monitor.take_error());

  try {
    std::thread(capture_thread_body, std::move(capture), *monitor, fps, std::move(flags)).detach();
  } catch (const std::exception& e) {
    // A capture that never starts leaves the recording running on the blank frame.
    diag_line(std::string("Screen capture error: failed to start capture thread: ") + e.what());
  }
  return {};
}

CaptureStarter bind_capture_starter(std::shared_ptr<Displays> displays,
                                    std::shared_ptr<ScreenCapture> capture) {
  return [displays = std::move(displays), capture = std::move(capture)](
             std::optional<uint32_t> monitor_id, uint32_t fps, FrameHandlerFlags flags) -> Status {
    return start_capture(*displays, capture, monitor_id, fps, std::move(flags));
  };
}

}  // namespace vostrel
