#pragma once

// Pictures of the encoded size, handed from the recording thread to the
// encoder thread and back, so no frame is allocated per tick.

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"
#include "platform/result.h"

namespace vostrel {

class FramePool {
 public:
  FramePool(int width, int height, AVPixelFormat format) : width_(width), height_(height), format_(format) {}

  Result<ffmpeg::FramePtr, PlatformError> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        ffmpeg::FramePtr frame = std::move(free_.back());
        free_.pop_back();
        return frame;
      }
    }
    ffmpeg::FramePtr frame(av_frame_alloc());
    if (!frame) return fail(ffmpeg::av_error(AVERROR(ENOMEM)));
    frame->format = format_;
    frame->width = width_;
    frame->height = height_;
    frame->color_range = AVCOL_RANGE_MPEG;
    frame->colorspace = AVCOL_SPC_SMPTE170M;
    if (int err = av_frame_get_buffer(frame.get(), 0); err < 0) return fail(ffmpeg::av_error(err));
    return frame;
  }

  // Makes `count` pictures now and writes each once, so their memory is in
  // place before the recording's clock runs. Made in the first second
  // instead, their first writes held the recording thread: a 1080p picture
  // took 10 ms to convert the first time and 0.7 ms after (fresh pages
  // fault in one by one, and on a virtual machine each fault is costly).
  Result<void, PlatformError> prepare(size_t count) {
    std::vector<ffmpeg::FramePtr> made;
    for (size_t i = 0; i < count; ++i) {
      auto frame = take();
      if (!frame) return fail(frame.take_error());
      for (AVBufferRef* buffer : (*frame)->buf) {
        if (buffer) std::memset(buffer->data, 0, buffer->size);
      }
      made.push_back(std::move(*frame));
    }
    for (ffmpeg::FramePtr& frame : made) give(std::move(frame));
    return {};
  }

  void give(ffmpeg::FramePtr frame) {
    if (!frame) return;
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(frame));
  }

 private:
  const int width_, height_;
  const AVPixelFormat format_;
  std::mutex mutex_;
  std::vector<ffmpeg::FramePtr> free_;
};

}  // namespace vostrel
