#pragma once

// The choice of libx264's preset and frame threads for a recording's size,
// frame rate and the cores this process may use.

#include <cstdint>
#include <string>

namespace vostrel {

// x264 speed settings: the preset and whether to tune for zero latency.
struct X264Settings {
  std::string preset;
  bool zerolatency = false;
  // Frame threads; 0 = the sink's choice (see x264_threads).
  int threads = 0;
};

// Frame threads for libx264 at `preset` for this size and rate: twice the
// cores the encoding needs (frame threads wait on each other's reference
// rows) and at least 4, within 2 and the cores, at most 8. Each thread holds
// frames of its own, so x264's default (1.5 per core) costs hundreds of MB at
// 1080p for little speed. Measured at veryfast on 8 cores: 1080p60 wrote 80 %
// of its frames with 4 threads and 97 % with 6 (311 MB peak, 3 cores).
int x264_threads(const std::string& preset, uint32_t width, uint32_t height, uint32_t fps, unsigned cores);

// The fastest-to-slowest choice that keeps the encoder within about half of
// `cores` for `width` x `height` at `fps`.
X264Settings choose_x264_settings(uint32_t width, uint32_t height, uint32_t fps, unsigned cores);

// CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cores();

}  // namespace vostrel
