/*
 * Converts each BGRA frame to a 4:2:0 picture. When the sizes differ, the constructor sizes a BGRA
 * buffer of the output size, and convert first box-scales the frame into it. That buffer, or the
 * frame itself when there is no buffer, then goes to libyuv's NV12 or I420 conversion.
 */
#include "platform/linux/ffmpeg/yuv_converter_libyuv.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

namespace vostrel {

YuvConverter::YuvConverter(uint32_t source_width, uint32_t source_height, uint32_t width, uint32_t height,
                           YuvLayout layout)
    : source_width_(source_width),
      source_height_(source_height),
      width_(width),
      height_(height),
      layout_(layout) {
  // An empty buffer means no scaling. For example, 1920x1080 to 1280x720 allocates 1280*720*4 =
  // 3,686,400 bytes, reused for every frame.
  if (source_width != width || source_height != height) scaled_.resize(size_t{width} * height * 4);
}

void YuvConverter::convert(const uint8_t* bgra, size_t stride, uint8_t* const planes[], const int strides[]) {
  const int w = static_cast<int>(width_), h = static_cast<int>(height_);
  const uint8_t* source = bgra;
  int source_stride = static_cast<int>(stride);
  if (!scaled_.empty()) {
    // libyuv's "ARGB" is B, G, R, A in memory: the frame's own order.
    libyuv::ARGBScale(bgra, source_stride, static_cast<int>(source_width_), static_cast<int>(source_height_),
                      scaled_.data(), w * 4, w, h, libyuv::kFilterBox);
    source = scaled_.data();
    source_stride = w * 4;
  }
  // Any layout but nv12 is written as three planes.
  if (layout_ == YuvLayout::nv12) {
    libyuv::ARGBToNV12(source, source_stride, planes[0], strides[0], planes[1], strides[1], w, h);
  } else {
    libyuv::ARGBToI420(source, source_stride, planes[0], strides[0], planes[1], strides[1], planes[2],
                       strides[2], w, h);
  }
}

}  // namespace vostrel
