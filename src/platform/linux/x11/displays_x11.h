#pragma once

// Displays of an X server: its RandR monitors in the server's order, or the
// whole root window as one display when RandR gives none.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/displays.h"
#include "platform/linux/x11/x11_connection.h"

namespace vostrel {

class X11Displays final : public Displays {
 public:
  // `display_name` absent: $DISPLAY. Each call opens its own connection, so
  // any thread may call at any time.
  explicit X11Displays(std::optional<std::string> display_name = std::nullopt);
  Result<std::vector<Display>> enumerate() override;
  // The display's rectangle without the cursor: MIT-SHM, else XGetImage.
  Result<Screenshot> screenshot(const Display& display) override;

 private:
  std::optional<std::string> display_name_;
};

// The displays of `connection`: id = FNV-1a-32 of the monitor's name, the
// primary flag settled (flagged, else the one at 0,0, else the first).
Result<std::vector<Display>> list_x11_displays(X11Connection& connection);

// The id of the one display that stands for the whole root window when
// RandR lists no monitor.
uint32_t whole_screen_display_id(X11Connection& connection);

}  // namespace vostrel
