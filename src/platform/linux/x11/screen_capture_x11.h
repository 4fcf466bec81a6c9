#pragma once

// Screen capture on X11: a connection per capture, the monitor's rectangle
// grabbed with MIT-SHM (plain XGetImage without it) at the frame rate, the
// XFixes cursor drawn in.

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11/x11_frame_grabber.h"
#include "platform/screen_capture.h"

namespace vostrel {

struct X11CaptureOptions {
  std::optional<std::string> display_name;  // absent: $DISPLAY
  GrabTransport transport = GrabTransport::shared_memory;
  // With XDamage: while neither the screen nor the cursor changes, grab and
  // deliver only one frame a second.
  bool skip_unchanged = true;
};

class X11ScreenCapture final : public ScreenCapture {
 public:
  explicit X11ScreenCapture(X11CaptureOptions options = {});
  Result<std::vector<MonitorHandle>, PlatformError> enumerate_monitor_handles() override;
  Status capture(const MonitorHandle& monitor, uint32_t fps, CaptureFrameHandler& handler) override;

 private:
  Status run(const MonitorHandle& monitor, uint32_t fps, CaptureFrameHandler& handler);
  X11CaptureOptions options_;
};

}  // namespace vostrel
