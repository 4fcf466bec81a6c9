#pragma once

// Display enumeration and one-shot screenshots.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace vostrel {

// One display, in physical pixels. `id` is derived from the display's name
// and stays the same while the display configuration is unchanged.
struct Display {
  uint32_t id = 0;
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool is_primary = false;
};

// A BGRA image, 4 bytes per pixel, rows of width × 4 bytes, top row first.
struct Screenshot {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgra;
};

class Displays {
 public:
  virtual ~Displays() = default;
  // The displays in the system's order. Any thread; blocks for one round
  // trip to the display server. Fails with a message text.
  virtual Result<std::vector<Display>> enumerate() = 0;
  // One image of the display's rectangle. Any thread; blocks for the grab.
  virtual Result<Screenshot> screenshot(const Display& display) = 0;
};

}  // namespace vostrel
