#pragma once

// The FFmpeg media sink: MP4 (libavformat) with H.264 Main (libx264) and
// AAC (FFmpeg's encoder), BGRA input converted and scaled by libyuv.

#include <cstdint>
#include <string>

#include "platform/media_sink.h"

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

struct FfmpegSinkOptions {
  // Fixed x264 settings (the benchmark compares them); empty preset = the
  // sink chooses by frame size, frame rate and the cores available.
  X264Settings x264;
  // Try a VAAPI H.264 encoder first; libx264 when none opens.
  bool hardware = true;
  // write_video waits as long as it takes for room in the encoder's queue
  // instead of dropping the frame after one frame interval. For callers
  // that write frames back to back and want every one encoded (read-back
  // tests, benchmarks); a recording never waits: its writing loop also
  // carries the audio.
  bool wait_for_room = false;
};

// The fastest-to-slowest choice that keeps the encoder within about half of
// `cores` for `width` x `height` at `fps`.
X264Settings choose_x264_settings(uint32_t width, uint32_t height, uint32_t fps, unsigned cores);

// CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cores();

MediaSinkFactory ffmpeg_media_sink_factory(FfmpegSinkOptions options = {});

}  // namespace vostrel
