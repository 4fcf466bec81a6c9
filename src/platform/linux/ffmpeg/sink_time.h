#pragma once

// Time in the FFmpeg sink: the media sink's 100-ns units and the video
// track's own time scale.

extern "C" {
#include <libavutil/rational.h>
}

#include <algorithm>
#include <climits>
#include <cstdint>

namespace vostrel {

inline constexpr AVRational kTimeBase100ns{1, 10'000'000};
inline constexpr int64_t kUnitsPerSecond = 10'000'000;

// Smallest multiple of fps that is at least 90000, so 100-ns time stamps of
// a steady rate land on whole ticks and the frame rate reads fps/1.
inline int video_timescale(uint32_t fps) {
  int64_t f = std::max<uint32_t>(fps, 1);
  int64_t scale = ((90000 + f - 1) / f) * f;
  return static_cast<int>(std::min<int64_t>(scale, INT_MAX));
}

}  // namespace vostrel
