#include "platform/linux/ffmpeg/media_sink_ffmpeg.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fakes/synthetic_media.h"
#include "integration/mp4_readback.h"
#include "integration/temp_dir.h"

namespace vostrel {
namespace {

using fakes::TempDir;
using fakes::ToneSource;

constexpr int64_t kSecond = 10'000'000;

struct SinkSetup {
  uint32_t source_width, source_height, target_width, target_height, fps, bitrate;
};

// The read-back tests write frames back to back, far faster than the frame
// rate, and read every one back: their sink waits for room in the encoder's
// queue instead of dropping what does not fit, as a recording's sink does.
FfmpegSinkOptions waiting_for_room() {
  FfmpegSinkOptions options;
  options.wait_for_room = true;
  return options;
}

std::unique_ptr<MediaSink> open_writing(const std::filesystem::path& path, const SinkSetup& s,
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
void write_recording(MediaSink& sink, const SinkSetup& s, double seconds, double gap_begin = -1,
                     double gap_end = -1) {
  FrameBuffer frame(s.source_width, s.source_height);
  ToneSource tone;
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

class SinkReadBack : public ::testing::TestWithParam<SinkSetup> {};

TEST_P(SinkReadBack, TwoSecondsReadBackAsRequested) {
  const SinkSetup& s = GetParam();
  TempDir dir;
  auto sink = open_writing(dir.file("out.mp4"), s);
  ASSERT_TRUE(sink);
  write_recording(*sink, s, 2.0);
  SinkStatus finalized = sink->finalize();
  ASSERT_TRUE(finalized.ok()) << finalized.error().debug_form();

  readback::Mp4File file = readback::read_mp4(dir.file("out.mp4").string());
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.video_streams, 1);
  EXPECT_EQ(file.audio_streams, 1);
  const double frame = 1.0 / s.fps;

  EXPECT_EQ(file.video.codec_id, AV_CODEC_ID_H264);
  EXPECT_EQ(file.video.profile, FF_PROFILE_H264_MAIN);
  EXPECT_EQ(file.video.width, static_cast<int>(s.target_width));
  EXPECT_EQ(file.video.height, static_cast<int>(s.target_height));
  EXPECT_EQ(file.video.avg_rate_num, static_cast<int>(s.fps));
  EXPECT_EQ(file.video.avg_rate_den, 1);
  EXPECT_EQ(file.video.field_order, AV_FIELD_PROGRESSIVE);
  EXPECT_EQ(file.video.sar_num, file.video.sar_den);
  EXPECT_EQ(file.video.decoded_frames, static_cast<int>(2 * s.fps));
  EXPECT_NEAR(file.video.duration, 2.0, frame);

  EXPECT_EQ(file.audio.codec_id, AV_CODEC_ID_AAC);
  EXPECT_EQ(file.audio.sample_rate, 48000);
  EXPECT_EQ(file.audio.channels, 2);
  EXPECT_NEAR(file.audio.duration, 2.0, frame);
  EXPECT_NEAR(file.audio.duration, file.video.duration, frame);
  EXPECT_GT(readback::tone_share(file.audio.left, 24000, 72000, 1000.0), 0.9);
  EXPECT_LT(readback::tone_share(file.audio.left, 24000, 72000, 1500.0), 0.05);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SinkReadBack,
                         ::testing::Values(SinkSetup{640, 360, 640, 360, 30, 2'000'000},
                                           SinkSetup{1280, 720, 640, 360, 60, 4'000'000},
                                           SinkSetup{1365, 767, 1366, 768, 30, 8'000'000}));

TEST(FfmpegSink, AveragesTheRequestedBitRate) {
  const SinkSetup s{640, 360, 640, 360, 30, 3'000'000};
  TempDir dir;
  auto sink = open_writing(dir.file("noise.mp4"), s);
  ASSERT_TRUE(sink);
  FrameBuffer frame(s.source_width, s.source_height);
  std::mt19937 random(7);
  for (int i = 0; i < 90; ++i) {
    fakes::draw_noise(frame, random);
    ASSERT_TRUE(sink->write_video(frame, i * (kSecond / 30), kSecond / 30).ok());
  }
  ASSERT_TRUE(sink->finalize().ok());
  readback::Mp4File file = readback::read_mp4(dir.file("noise.mp4").string());
  ASSERT_EQ(file.error, "");
  double rate = file.video.bytes * 8 / file.video.duration;
  EXPECT_GT(rate, 0.7 * s.bitrate);
  EXPECT_LT(rate, 1.3 * s.bitrate);
}

TEST(FfmpegSink, AGapInTheAudioKeepsTheFollowingAudioAtItsTime) {
  const SinkSetup s{320, 240, 320, 240, 30, 1'000'000};
  TempDir dir;
  auto sink = open_writing(dir.file("gap.mp4"), s);
  ASSERT_TRUE(sink);
  write_recording(*sink, s, 2.0, 0.5, 1.2);
  ASSERT_TRUE(sink->finalize().ok());

  readback::Mp4File file = readback::read_mp4(dir.file("gap.mp4").string());
  ASSERT_EQ(file.error, "");
  const auto& left = file.audio.left;
  auto at = [&file](double seconds) {
    return static_cast<size_t>(std::max(0.0, (seconds - file.audio.first_sample_time) * 48000));
  };
  EXPECT_GT(readback::rms(left, at(0.1), at(0.45)), 0.2);
  EXPECT_LT(readback::rms(left, at(0.55), at(1.15)), 0.01);  // silence in the gap
  // The tone comes back at 1.2 s, not where the audio before it ended.
  size_t onset = at(0.55);
  while (onset < left.size() && std::abs(left[onset]) < 0.1f) ++onset;
  double onset_time = file.audio.first_sample_time + onset / 48000.0;
  EXPECT_NEAR(onset_time, 1.2, 0.03);
  EXPECT_NEAR(file.audio.duration, 2.0, 1.0 / 30);
}

// Audio from a device whose clock runs 0.15 % slow or fast against the time
// stamps, for 40 s: the sink follows it smoothly, so the tone has no hole of
// inserted silence and ends where its last time stamp says, not 60 ms off.
TEST(FfmpegSink, FollowsADeviceClockOffTheTimeStampsWithoutHolesOrDrift) {
  const SinkSetup s{320, 240, 320, 240, 10, 500'000};
  for (double ppm : {-1500.0, 1500.0}) {
    TempDir dir;
    auto sink = open_writing(dir.file("drift.mp4"), s);
    ASSERT_TRUE(sink);
    FrameBuffer frame(s.source_width, s.source_height);
    ToneSource tone;
    double due = 0;
    size_t delivered = 0;
    int64_t last_end = 0;
    for (int64_t t = 0; t < 40 * kSecond; t += kSecond / 100) {
      due += 480.0 * (1.0 + ppm * 1e-6);
      const size_t frames = static_cast<size_t>(due) - delivered;
      delivered += frames;
      std::vector<float> samples = tone.next(frames);
      ASSERT_TRUE(sink->write_audio(samples, t, fakes::packet_duration(samples.size())).ok());
      last_end = t + kSecond / 100;
      if (t % (kSecond / s.fps) == 0) {
        fakes::draw_moving_pattern(frame, static_cast<uint32_t>(t / (kSecond / s.fps)));
        ASSERT_TRUE(sink->write_video(frame, t, kSecond / s.fps).ok());
      }
    }
    ASSERT_TRUE(sink->finalize().ok());

    readback::Mp4File file = readback::read_mp4(dir.file("drift.mp4").string());
    ASSERT_EQ(file.error, "");
    const auto& left = file.audio.left;
    size_t end = left.size();
    while (end > 0 && std::abs(left[end - 1]) < 0.1f) --end;
    const double tone_end = file.audio.first_sample_time + end / 48000.0;
    EXPECT_NEAR(tone_end, double(last_end) / kSecond, 0.025) << ppm << " ppm";
    for (size_t w = 4800; w + 480 < end; w += 480) {
      ASSERT_GT(readback::rms(left, w, w + 480), 0.2) << ppm << " ppm, hole at " << w / 48000.0 << " s";
    }
  }
}

// Pictures take the frame slot their tick falls in on the track's frame-rate
// grid: a late tick (ticks wake a little after their deadline) still its own
// slot, a skipped tick leaves its slot empty, and a stamp at or before the
// last picture's slot takes the next one, so times always increase.
TEST(FfmpegSink, PicturesTakeTheFrameSlotsOfTheirTicks) {
  struct Case {
    const char* name;
    std::vector<int64_t> stamps;  // 100-ns units, 30 fps
    std::vector<int> slots;
  };
  const Case cases[] = {
      {"late ticks and a skipped one",
       {120, 333333, 666666 + 3000, 1333333 + 300000, 1666666 + 1, 2000000 - 50},
       {0, 1, 2, 4, 5, 6}},
      {"repeated and backward stamps", {0, 0, 333333, 333333, 200000, 666666}, {0, 1, 2, 3, 4, 5}},
  };
  const SinkSetup s{320, 240, 320, 240, 30, 1'000'000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto sink = open_writing(dir.file("slots.mp4"), s);
    ASSERT_TRUE(sink);
    FrameBuffer frame(s.source_width, s.source_height);
    for (int64_t t : c.stamps) ASSERT_TRUE(sink->write_video(frame, t, kSecond / 30).ok());
    ASSERT_TRUE(sink->finalize().ok());
    readback::Mp4File file = readback::read_mp4(dir.file("slots.mp4").string());
    ASSERT_EQ(file.error, "");
    ASSERT_EQ(file.video.frame_times.size(), c.slots.size());
    for (size_t i = 0; i < c.slots.size(); ++i) {
      EXPECT_NEAR(file.video.frame_times[i], c.slots[i] / 30.0, 1e-6) << "frame " << i;
    }
  }
}

// An encoder far slower than the frame rate: frames it has no room for are
// dropped instead of holding the writing loop (which also carries the
// audio), the first drop answers an error that counts it, later ones within
// the second do not repeat it, and every block of audio is in the file.
TEST(FfmpegSink, AnEncoderThatFallsBehindDropsFramesAndKeepsAllTheAudio) {
  const SinkSetup s{1280, 720, 1280, 720, 60, 4'000'000};
  FfmpegSinkOptions slow;
  slow.hardware = false;
  slow.x264 = {"veryslow", true, 1};
  TempDir dir;
  auto sink = open_writing(dir.file("behind.mp4"), s, slow);
  ASSERT_TRUE(sink);
  FrameBuffer frame(s.source_width, s.source_height);
  std::mt19937 random(5);
  ToneSource tone;
  std::vector<std::string> errors;
  const int frames = 40;
  for (int i = 0; i < frames; ++i) {
    fakes::draw_noise(frame, random);
    const int64_t t = i * (kSecond / 60);
    SinkStatus written = sink->write_video(frame, t, kSecond / 60);
    if (!written) errors.push_back(written.error().message);
    std::vector<float> block = tone.next(800);  // 1/60 s at 48000 Hz
    ASSERT_TRUE(sink->write_audio(block, t, fakes::packet_duration(block.size())).ok());
  }
  ASSERT_TRUE(sink->finalize().ok());

  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "encoder behind, 1 frame dropped");
  EXPECT_LT(errors.size(), 3u);
  readback::Mp4File file = readback::read_mp4(dir.file("behind.mp4").string());
  ASSERT_EQ(file.error, "");
  EXPECT_LT(file.video.decoded_frames, frames);
  const auto& left = file.audio.left;
  for (size_t w = 480; w + 480 <= frames * 800; w += 480) {
    ASSERT_GT(readback::rms(left, w, w + 480), 0.2) << "hole at " << w / 48000.0 << " s";
  }
}

TEST(FfmpegSink, AFrameOfAnotherSizeFailsAndTheNextFrameIsWritten) {
  const SinkSetup s{320, 240, 320, 240, 30, 1'000'000};
  TempDir dir;
  auto sink = open_writing(dir.file("size.mp4"), s);
  ASSERT_TRUE(sink);
  FrameBuffer wrong(100, 100);
  FrameBuffer right(320, 240);
  SinkStatus refused = sink->write_video(wrong, 0, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, static_cast<uint32_t>(AVERROR(EINVAL)));
  EXPECT_TRUE(sink->write_video(right, 333333, 333333).ok());
  ASSERT_TRUE(sink->finalize().ok());
  EXPECT_EQ(readback::read_mp4(dir.file("size.mp4").string()).video.decoded_frames, 1);
}

// 1080p60 must hold on 8 and on 2 cores; smaller or slower video affords
// slower presets. Threads: twice the cores the encoding needs and at least 4,
// never more than the cores (but 2) or 8.
TEST(FfmpegSink, ChoosesAPresetAndThreadsThatFitTheCores) {
  struct Case {
    uint32_t width, height, fps;
    unsigned cores;
    const char* preset;
    int threads;
  };
  const Case cases[] = {
      {1920, 1080, 60, 8, "veryfast", 6},  {1920, 1080, 30, 8, "veryfast", 4},
      {1280, 720, 60, 8, "veryfast", 4},   {1920, 1080, 60, 2, "ultrafast", 2},
      {1920, 1080, 30, 2, "superfast", 2}, {1280, 720, 60, 2, "superfast", 2},
      {3840, 2160, 60, 1, "ultrafast", 2}, {3840, 2160, 60, 16, "superfast", 8},
      {3840, 2160, 30, 4, "ultrafast", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "@" << c.fps << " on " << c.cores);
    X264Settings chosen = choose_x264_settings(c.width, c.height, c.fps, c.cores);
    EXPECT_EQ(chosen.preset, c.preset);
    EXPECT_EQ(chosen.threads, c.threads);
  }
}

}  // namespace
}  // namespace vostrel
