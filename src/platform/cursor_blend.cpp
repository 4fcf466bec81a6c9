/*
 * Draws a premultiplied ARGB cursor into a BGRA frame. It clips the cursor's rectangle to the
 * frame and blends each visible pixel channel by channel with the source-over rule.
 */
#include "platform/cursor_blend.h"

#include <algorithm>

namespace vostrel {
namespace {

// Rounds to nearest: +127 before /255. Example: source 100, dest 200, alpha 128 (inverse 127)
// gives (25400 + 127) / 255 = 100, so the result is 200. The min caps sums above 255.
uint8_t over(uint32_t source, uint8_t dest, uint32_t inverse_alpha) {
  uint32_t value = source + (dest * inverse_alpha + 127) / 255;
  return static_cast<uint8_t>(std::min<uint32_t>(value, 255));
}

}  // namespace

void blend_cursor(uint8_t* bgra, uint32_t width, uint32_t height, size_t stride, const CursorImage& cursor,
                  int64_t left, int64_t top) {
  if (cursor.argb == nullptr) return;
  // Clipped span. Example: left −5 with a 32-wide cursor gives x0 = 0, and src[x − left] starts at
  // the cursor's column 5. A cursor wholly outside gives x1 ≤ x0, so nothing is drawn.
  int64_t x0 = std::max<int64_t>(left, 0);
  int64_t y0 = std::max<int64_t>(top, 0);
  int64_t x1 = std::min<int64_t>(left + cursor.width, width);
  int64_t y1 = std::min<int64_t>(top + cursor.height, height);
  for (int64_t y = y0; y < y1; ++y) {
    const uint32_t* src = cursor.argb + static_cast<size_t>(y - top) * cursor.width;
    uint8_t* row = bgra + static_cast<size_t>(y) * stride;
    for (int64_t x = x0; x < x1; ++x) {
      uint32_t s = src[x - left];
      uint32_t alpha = s >> 24;
      // Only an all-zero word leaves the frame untouched; a zero-alpha word with colour bits still
      // adds its colour.
      if (alpha == 0 && (s & 0xFFFFFFu) == 0) continue;
      uint32_t inverse = 255 - alpha;
      uint8_t* d = row + static_cast<size_t>(x) * 4;
      d[0] = over(s & 0xFF, d[0], inverse);
      d[1] = over((s >> 8) & 0xFF, d[1], inverse);
      d[2] = over((s >> 16) & 0xFF, d[2], inverse);
      d[3] = over(alpha, d[3], inverse);
    }
  }
}

}  // namespace vostrel
