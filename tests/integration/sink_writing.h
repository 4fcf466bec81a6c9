#pragma once

// Recordings written straight into the FFmpeg sink, frames back to back,
// for the tests that read the file back.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "fakes/synthetic_media.h"
#include "platform/linux/ffmpeg/media_sink_ffmpeg.h"

namespace vostrel {

inline constexpr int64_t kSecond = 10'000'000;

struct SinkSetup {
  uint32_t source_width, source_height, target_width, target_height, fps, bitrate;
};

// The read-back tests write frames back to back, far faster than the frame
// rate, and read every one back: their sink waits for room in the encoder's
// queue instead of dropping what does not fit, as a recording's sink does.
inline FfmpegSinkOptions waiting_for_room() {
  FfmpegSinkOptions options;
  options.wait_for_room = true;
  return options;
}

inline std::unique_ptr<MediaSink> open_writing(const std::filesystem::path& path, const SinkSetup& s,
                                               FfmpegSinkOptions options = waiting_for_room()) {
  auto opened = ffmpeg_media_sink_factory(std::move(options))(path);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().debug_form());
  if (!opened.ok()) return nullptr;
  std::unique_ptr<MediaSink> sink = std::move(*opened);
  EXPECT_TRUE(sink->add_video_stream({s.target_width, s.target_height, s.fps, s.bitrate}).ok());
  EXPECT_TRUE(sink->set_video_input({s.source_width, s.source_height, s.fps}).ok());
  EXPECT_TRUE(sink->add_audio_stream({}).ok());
  EXPECT_TRUE(sink->set_audio_input({}).ok());
  SinkStatus begun = sink->begin_writing();
  EXPECT_TRUE(begun.ok()) << (begun.ok() ? "" : begun.error().debug_form());
  return begun.ok() ? std::move(sink) : nullptr;
}

// Writes `seconds` of frames at the frame rate, with a 10 ms tone packet
// for every 10 ms of time outside [gap_begin, gap_end).
inline void write_recording(MediaSink& sink, const SinkSetup& s, double seconds, double gap_begin = -1,
                            double gap_end = -1) {
  FrameBuffer frame(s.source_width, s.source_height);
  fakes::ToneSource tone;
  const uint32_t frames = static_cast<uint32_t>(seconds * s.fps);
  int64_t next_audio = 0;
  int64_t previous = 0;
  for (uint32_t index = 0; index < frames; ++index) {
    const int64_t t = index * kSecond / s.fps;  // a steady rate
    for (; next_audio <= t; next_audio += kSecond / 100) {
      std::vector<float> samples = tone.next(480);
      double at = double(next_audio) / kSecond;
      if (at >= gap_begin && at < gap_end) continue;
      ASSERT_TRUE(sink.write_audio(samples, next_audio, fakes::packet_duration(samples.size())).ok());
    }
    fakes::draw_moving_pattern(frame, index);
    ASSERT_TRUE(sink.write_video(frame, t, std::max<int64_t>(t - previous, 1)).ok());
    previous = t;
  }
}

}  // namespace vostrel
