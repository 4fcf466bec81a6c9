#pragma once

// Drawing a cursor image into a captured frame.

#include <cstddef>
#include <cstdint>

namespace vostrel {

// A cursor image: premultiplied ARGB, one 32-bit word per pixel (alpha in
// the top byte), rows of `width` words.
struct CursorImage {
  uint32_t width = 0;
  uint32_t height = 0;
  const uint32_t* argb = nullptr;
};

// Composites `cursor` over the BGRA frame with its top-left corner at
// (left, top) in frame coordinates (may lie partly or wholly outside):
// each channel becomes c + d × (255 − a) / 255.
void blend_cursor(uint8_t* bgra, uint32_t width, uint32_t height, size_t stride, const CursorImage& cursor,
                  int64_t left, int64_t top);

}  // namespace vostrel
