#pragma once

// The FFmpeg media sink: MP4 (libavformat) with H.264 Main (libx264) and
// AAC (FFmpeg's encoder), BGRA input converted and scaled by libyuv.
// Its pieces: video_encoder (VAAPI or libx264, settings from x264_settings),
// aac_encoder, audio_timeline (gap fill, head cut, clock following),
// mp4_muxer (the fragmented file) and mp4_index_writer (its finish in
// place as a regular MP4 at the stop), frame_pool and encoder_queue (what passes
// to the encoder thread), sink_time (the time units they share).

#include "platform/linux/ffmpeg/mp4_index_writer.h"
#include "platform/linux/ffmpeg/x264_settings.h"
#include "platform/media_sink.h"

namespace vostrel {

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
  // Sees each write of the file's finish at finalize (tests stop it there).
  FinishHook after_finish_step;
};

MediaSinkFactory ffmpeg_media_sink_factory(FfmpegSinkOptions options = {});

}  // namespace vostrel
