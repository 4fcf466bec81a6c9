#pragma once

// BGRA frames of one size into 4:2:0 pictures (I420 or NV12) of another,
// with libyuv: BT.601 matrix, limited range. A frame of another size is
// scaled with a box filter first, into a buffer that is kept between calls.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vostrel {

enum class YuvLayout { i420, nv12 };

class YuvConverter {
 public:
  YuvConverter(uint32_t source_width, uint32_t source_height, uint32_t width, uint32_t height,
               YuvLayout layout);

  // `bgra` holds source_height rows of `stride` bytes. `planes` / `strides`
  // are the picture's (three planes for I420, two for NV12).
  void convert(const uint8_t* bgra, size_t stride, uint8_t* const planes[], const int strides[]);

 private:
  uint32_t source_width_, source_height_, width_, height_;
  YuvLayout layout_;
  std::vector<uint8_t> scaled_;  // BGRA of the output size, when scaling
};

}  // namespace vostrel
