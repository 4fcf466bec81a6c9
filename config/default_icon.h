#pragma once

// The default window icon: the 32 × 32 image of icons/icon.ico as 8-bit
// RGBA (4096 bytes), decoded when the program is built.

#include "platform/tray.h"

namespace vostrel {

RgbaImage default_window_icon();

}  // namespace vostrel
