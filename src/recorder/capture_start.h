#pragma once

// The capture part of a recording's set-up: choose the display and its
// monitor handle, then start capture_thread, which the recording joins.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/displays.h"
#include "platform/result.h"
#include "platform/screen_capture.h"
#include "recorder/thread_args.h"

namespace vostrel {

// The position of the first display whose id is `monitor_id`; 0 when the id
// is absent or no display has it.
size_t choose_display_index(const std::vector<Display>& displays, std::optional<uint32_t> monitor_id);

// The handle at `display_index`, or the first handle when the index is past
// the end (a display went away between the two enumerations); an error when
// there is no handle at all.
Result<MonitorHandle> choose_monitor_handle(const std::vector<MonitorHandle>& handles, size_t display_index);

// Enumerates displays ("Screen enum: ") and monitor handles ("WGC Monitor
// enum: "), chooses the monitor and starts capture_thread, which builds the
// FrameHandler from `flags` and runs the blocking capture, and answers that
// thread for the caller to join. The thread ends within one capture tick
// after the stop flag is raised, on a handler error, or when the capture
// cannot start or go on; an error end writes one diagnostic line. A thread
// that cannot be started gives one line and an empty thread (the recording
// goes on with the blank frame). Blocks for the two enumerations and then
// until the capture has handed its first frame to the handler or has
// ended, at most one second.
Result<std::thread> start_capture(Displays& displays, std::shared_ptr<ScreenCapture> capture,
                                  std::optional<uint32_t> monitor_id, uint32_t fps, FrameHandlerFlags flags);

// The form the recording pipeline calls.
using CaptureStarter = std::function<Result<std::thread>(std::optional<uint32_t> monitor_id, uint32_t fps,
                                                         FrameHandlerFlags flags)>;

CaptureStarter bind_capture_starter(std::shared_ptr<Displays> displays,
                                    std::shared_ptr<ScreenCapture> capture);

}  // namespace vostrel
