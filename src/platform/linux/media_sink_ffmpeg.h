#pragma once

// The FFmpeg media sink: MP4 (libavformat) with H.264 Main (libx264) and
// AAC (FFmpeg's encoder), BGRA input converted and scaled by libswscale.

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

// Frame threads for libx264: each thread holds frames of its own, so x264's
// default (1.5 per core) costs hundreds of MB at 1080p for little speed.
int x264_threads(unsigned cores);

struct FfmpegSinkOptions {
  // Fixed x264 settings (the benchmark compares them); empty preset = the
  // sink chooses by frame size, frame rate and the cores available.
  X264Settings x264;
  // Try a VAAPI H.264 encoder first; libx264 when none opens.
  bool hardware = true;
};

// The fastest-to-slowest choice that keeps the encoder within about half of
// `cores` for `width` x `height` at `fps`.
X264Settings choose_x264_settings(uint32_t width, uint32_t height, uint32_t fps, unsigned cores);

// CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cores();

MediaSinkFactory ffmpeg_media_sink_factory(FfmpegSinkOptions options = {});

}  // namespace vostrel
