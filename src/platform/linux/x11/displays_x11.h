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

// The displays of `connection`: id = FNV-1a-32 of the monitor's name (made
// from its outputs or rectangle when the server gives none), the primary
// flag settled (flagged, else the one at 0,0, else the first). The root
// window is the one display when RandR lists none or refuses the query.
Result<std::vector<Display>> list_x11_displays(X11Connection& connection);

// The same, but as the server answers: no display while no monitor is lit,
// and an error when RandR refuses the query. Without RandR 1.5, the root
// window as the one display.
Result<std::vector<Display>> query_x11_displays(X11Connection& connection);

}  // namespace vostrel
