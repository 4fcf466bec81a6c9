#pragma once

// RGBA images as GdkPixbufs, for the window icon and the tray icon.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/tray.h"

namespace vostrel {

// A new pixbuf (the caller's reference) holding a copy of `image`: 8-bit
// RGBA, rows of width × 4 bytes. Null when the image is empty or its data
// does not match its size.
GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image);

}  // namespace vostrel
