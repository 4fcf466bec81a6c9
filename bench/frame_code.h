#pragma once

// The frame number that the moving screen stamps into every frame, and its
// reading back from a decoded picture. Two rows of square cells in the
// top-left corner: the first row holds the bits of the number (most
// significant first), the second row their complement, so a misread cell
// shows as a mismatch instead of a wrong number. A set bit is bright, a
// clear bit dark; the shade alternates with the number's parity so that the
// cells change on every frame like the rest of the picture.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vostrel::bench {

inline constexpr int CODE_BITS = 24;
inline constexpr int CODE_CELL = 40;    // cell side on the 1920-pixel-wide screen
inline constexpr int CODE_LEFT = 40;    // left margin of the first cell
// Below the control bar, which slides in over the top of the screen when a
// recording is stopped from it (the code under it read as torn frames), and
// inside the benchmarks' moving band of 200 pixels.
inline constexpr int CODE_TOP = 110;
inline constexpr int CODE_SCREEN_WIDTH = 1920;

// Writes the code of `number` into a BGRX picture (4 bytes per pixel).
inline void stamp_frame_code(uint8_t* pixels, size_t stride, uint32_t number) {
  const bool odd = (number & 1U) != 0;
  for (int row = 0; row < 2; ++row) {
    for (int bit = 0; bit < CODE_BITS; ++bit) {
      bool set = ((number >> (CODE_BITS - 1 - bit)) & 1U) != 0;
      if (row == 1) set = !set;
      const uint8_t shade = set ? (odd ? 200 : 255) : (odd ? 55 : 0);
      const int x0 = CODE_LEFT + bit * CODE_CELL;
      const int y0 = CODE_TOP + row * CODE_CELL;
      for (int y = y0; y < y0 + CODE_CELL; ++y) {
        uint8_t* p = pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(x0) * 4;
        for (int x = 0; x < CODE_CELL; ++x, p += 4) {
          p[0] = shade;
          p[1] = shade;
          p[2] = shade;
          p[3] = 0;
        }
      }
    }
  }
}

// Reads the code from the luma plane of a decoded picture that shows the
// whole screen scaled to `width` pixels. None when a cell and its
// complement agree (the picture is damaged or shows no code).
inline std::optional<uint32_t> read_frame_code(const uint8_t* luma, size_t stride, int width, int height) {
  const double scale = static_cast<double>(width) / CODE_SCREEN_WIDTH;
  auto cell_bright = [&](int bit, int row) -> std::optional<bool> {
    const double cx = (CODE_LEFT + (bit + 0.5) * CODE_CELL) * scale;
    const double cy = (CODE_TOP + (row + 0.5) * CODE_CELL) * scale;
    const int half = static_cast<int>(CODE_CELL * scale / 4);
    const int x0 = static_cast<int>(cx) - half;
    const int y0 = static_cast<int>(cy) - half;
    if (x0 < 0 || y0 < 0 || x0 + 2 * half >= width || y0 + 2 * half >= height) return std::nullopt;
    unsigned sum = 0;
    unsigned count = 0;
    for (int y = y0; y < y0 + 2 * half; ++y) {
      const uint8_t* p = luma + static_cast<size_t>(y) * stride + x0;
      for (int x = 0; x < 2 * half; ++x) sum += p[x];
      count += static_cast<unsigned>(2 * half);
    }
    if (count == 0) return std::nullopt;
    return sum / count > 128;
  };
  uint32_t number = 0;
  for (int bit = 0; bit < CODE_BITS; ++bit) {
    const auto value = cell_bright(bit, 0);
    const auto complement = cell_bright(bit, 1);
    if (!value || !complement || *value == *complement) return std::nullopt;
    number = (number << 1) | (*value ? 1U : 0U);
  }
  return number;
}

}  // namespace vostrel::bench
