#include "platform/linux/ffmpeg/media_sink_ffmpeg.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/synthetic_media.h"
#include "integration/child_process.h"
#include "integration/mp4_readback.h"
#include "integration/sink_writing.h"
#include "integration/temp_dir.h"
#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"

namespace vostrel {
namespace {

using fakes::TempDir;
using fakes::ToneSource;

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

// The finished file is a regular MP4 that every reader at hand plays in
// full, with the lengths of the recording: one index after the media, the
// first index and the fragment headers turned into free space.
TEST(FfmpegSink, AStoppedRecordingIsARegularMp4ThatEveryReaderPlaysInFull) {
  const SinkSetup s{640, 360, 640, 360, 30, 2'000'000};
  TempDir dir;
  const std::string path = dir.file("regular.mp4").string();
  auto sink = open_writing(path, s);
  ASSERT_TRUE(sink);
  write_recording(*sink, s, 4.0);
  SinkStatus finalized = sink->finalize();
  ASSERT_TRUE(finalized.ok()) << finalized.error().debug_form();

  const std::vector<std::string> boxes = readback::top_level_boxes(path);
  ASSERT_GE(boxes.size(), 6u);
  EXPECT_EQ(boxes.front(), "ftyp");
  EXPECT_EQ(boxes.back(), "moov");
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "mfra"), 0);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "mdat"), 16);  // a fragment every quarter second

  readback::Mp4File file = readback::read_mp4(path);
  ASSERT_EQ(file.error, "");
  const double frame = 1.0 / s.fps;
  EXPECT_EQ(file.video.decoded_frames, 120);
  EXPECT_NEAR(file.video.duration, 4.0, frame / 2);
  EXPECT_NEAR(file.audio.duration, 4.0, frame / 2);
  ASSERT_FALSE(file.video.frame_times.empty());
  EXPECT_NEAR(file.video.frame_times.front(), 0.0, 1e-6);  // the edit list starts the first frame at 0

  const readback::ToolReadings tools = readback::read_with_tools(path, 2.5);
  EXPECT_EQ(tools.ffmpeg_errors, "");
  EXPECT_NEAR(tools.ffprobe_duration, 4.0, frame);
  EXPECT_NEAR(tools.gst_duration, 4.0, frame);
  EXPECT_TRUE(tools.gst_played);
  EXPECT_EQ(tools.gst_video_frames, 120);
  EXPECT_TRUE(tools.seek_ok);
}

struct KillCase {
  const char* name;
  FinishStep step;
  int occurrence;  // of the step (fragment_freed comes once per fragment)
};

class KilledFinish : public ::testing::TestWithParam<KillCase> {};

// The process ends (as by SIGKILL: no destructor, no flush) right after a
// write of the finish: whatever the instant, the file plays in full.
TEST_P(KilledFinish, LeavesAFileThatPlaysInFull) {
  const KillCase& c = GetParam();
  const SinkSetup s{320, 240, 320, 240, 30, 1'000'000};
  TempDir dir;
  const std::string path = dir.file("killed.mp4").string();
  const testing::ChildReport child = testing::run_in_child([&]() -> std::string {
    FfmpegSinkOptions options = waiting_for_room();
    int seen = 0;
    options.after_finish_step = [&](FinishStep step) {
      if (step == c.step && ++seen == c.occurrence) ::_exit(0);
    };
    auto sink = open_writing(path, s, options);
    if (!sink) ::_exit(2);
    write_recording(*sink, s, 3.0);
    (void)sink->finalize();
    ::_exit(3);  // the step never came
  });
  ASSERT_EQ(child.exit_status, 0);

  readback::Mp4File file = readback::read_mp4(path);
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.video.decoded_frames, 90);
  EXPECT_GT(file.audio.duration, 2.9);
  const readback::ToolReadings tools = readback::read_with_tools(path, 2.0);
  EXPECT_EQ(tools.ffmpeg_errors, "");
  EXPECT_TRUE(tools.gst_played);
  EXPECT_EQ(tools.gst_video_frames, 90);
  EXPECT_TRUE(tools.seek_ok);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KilledFinish,
    ::testing::Values(KillCase{"AfterTheLastFragment", FinishStep::fragments_written, 1},
                      KillCase{"AfterTheIndex", FinishStep::index_written, 1},
                      KillCase{"AfterTheFirstIndexFreed", FinishStep::first_index_freed, 1},
                      KillCase{"AfterOneFragmentHeaderFreed", FinishStep::fragment_freed, 1},
                      KillCase{"AfterAllButOneFragmentHeaderFreed", FinishStep::fragment_freed, 12},
                      KillCase{"AfterTheLastStep", FinishStep::first_index_shrunk, 1}),
    [](const auto& info) { return std::string(info.param.name); });

class KilledRecording : public ::testing::TestWithParam<uint32_t> {};

// The process ends (as by SIGKILL) four seconds into a recording that drops
// every third frame: the file kept plays all but at most the last second of
// what was written, its fragments are cut by time and its keyframes come a
// second apart in time, however many frames were dropped.
TEST_P(KilledRecording, KeepsAllButTheLastSecond) {
  const uint32_t fps = GetParam();
  const SinkSetup s{640, 360, 640, 360, fps, 2'000'000};
  constexpr double kWritten = 4.0;
  TempDir dir;
  const std::string path = dir.file("killed.mp4").string();
  const testing::ChildReport child = testing::run_in_child([&]() -> std::string {
    auto sink = open_writing(path, s);
    if (!sink) ::_exit(2);
    FrameBuffer frame(s.source_width, s.source_height);
    ToneSource tone;
    int64_t next_audio = 0;
    for (uint32_t index = 0; index < kWritten * fps; ++index) {
      const int64_t t = index * kSecond / fps;
      for (; next_audio <= t; next_audio += kSecond / 100) {
        std::vector<float> samples = tone.next(480);
        if (!sink->write_audio(samples, next_audio, fakes::packet_duration(samples.size()))) ::_exit(3);
      }
      if (index % 3 == 2) continue;  // dropped
      fakes::draw_moving_pattern(frame, index);
      if (!sink->write_video(frame, t, kSecond / fps)) ::_exit(3);
    }
    ::_exit(0);  // no finish, no destructor
  });
  ASSERT_EQ(child.exit_status, 0);

  readback::Mp4File file = readback::read_mp4(path);
  ASSERT_EQ(file.error, "");
  EXPECT_GE(file.video.duration, kWritten - 1.0);
  EXPECT_GE(file.audio.duration, kWritten - 1.0);
  EXPECT_EQ(readback::read_with_tools(path, 1.0).ffmpeg_errors, "");
  const std::vector<std::string> boxes = readback::top_level_boxes(path);
  EXPECT_GE(std::count(boxes.begin(), boxes.end(), "moof"), 2 * static_cast<long>(file.video.duration))
      << "fragments longer than half a second";

  // Times in frame slots: the smallest step between two pictures is one.
  std::vector<int64_t> dts, keyframes;
  for (const readback::Packet& p : readback::read_packets(path)) {
    if (p.stream != 0) continue;
    if (p.key) keyframes.push_back(p.dts);
    dts.push_back(p.dts);
  }
  ASSERT_GE(keyframes.size(), 3u);
  int64_t slot = std::numeric_limits<int64_t>::max();
  for (size_t i = 1; i < dts.size(); ++i) slot = std::min(slot, dts[i] - dts[i - 1]);
  ASSERT_GT(slot, 0);
  for (size_t i = 1; i < keyframes.size(); ++i)
    EXPECT_LE((keyframes[i] - keyframes[i - 1]) / slot, static_cast<int64_t>(fps) + 1) << "keyframe " << i;
}

INSTANTIATE_TEST_SUITE_P(Rates, KilledRecording, ::testing::Values(30u, 60u),
                         [](const auto& info) { return std::to_string(info.param) + "fps"; });

// The disk fills while the index is written: the file stays the fragmented
// one that plays, and finalize answers the file's error.
TEST(FfmpegSink, AnIndexThatDoesNotFitLeavesThePlayableFragmentedFileAndItsError) {
  const SinkSetup s{320, 240, 320, 240, 30, 1'000'000};
  TempDir dir;
  const std::string path = dir.file("full.mp4").string();
  const testing::ChildReport child = testing::run_in_child([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    FfmpegSinkOptions options = waiting_for_room();
    options.after_finish_step = [&](FinishStep step) {
      if (step != FinishStep::fragments_written) return;
      // Room for the fragments, not for the index after them.
      const rlim_t size = static_cast<rlim_t>(std::filesystem::file_size(path)) + 64;
      rlimit limit{size, size};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    };
    auto sink = open_writing(path, s, options);
    if (!sink) ::_exit(2);
    write_recording(*sink, s, 3.0);
    SinkStatus finalized = sink->finalize();
    return finalized ? "ok" : finalized.error().debug_form();
  });
  ASSERT_EQ(child.exit_status, 0);
  EXPECT_EQ(child.text, "Error { code: HRESULT(0xFFFFFFE5), message: \"File too large\" }");

  const std::vector<std::string> boxes = readback::top_level_boxes(path);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
  EXPECT_EQ(boxes.back(), "mfra");  // the partly written index was cut off again
  readback::Mp4File file = readback::read_mp4(path);
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.video.decoded_frames, 90);
  const readback::ToolReadings tools = readback::read_with_tools(path, 2.0);
  EXPECT_EQ(tools.ffmpeg_errors, "");
  EXPECT_TRUE(tools.gst_played);
  EXPECT_EQ(tools.gst_video_frames, 90);
}

// The file's name removed from the disk (its folder deleted) while the sink
// writes: within about a second a write answers an error that ends the
// writing and says so, and finalize answers it too instead of finishing a
// file nobody can reach.
TEST(FfmpegSink, AFileRemovedWhileWrittenEndsTheWritingWithAnErrorThatSaysSo) {
  const SinkSetup s{320, 240, 320, 240, 30, 1'000'000};
  TempDir dir;
  const std::filesystem::path path = dir.file("removed.mp4");
  auto sink = open_writing(path, s);
  ASSERT_TRUE(sink);
  write_recording(*sink, s, 1.0);
  ASSERT_TRUE(std::filesystem::remove(path));
  FrameBuffer frame(s.source_width, s.source_height);
  std::optional<PlatformError> error;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int64_t i = 30; !error && std::chrono::steady_clock::now() < give_up; ++i) {
    SinkStatus written = sink->write_video(frame, i * kSecond / 30, kSecond / 30);
    if (!written) error = written.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "the recording's file was removed from the disk");
  EXPECT_TRUE(ends_writing(*error));
  SinkStatus finalized = sink->finalize();
  ASSERT_FALSE(finalized.ok());
  EXPECT_EQ(finalized.error().debug_form(), error->debug_form());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Only the file's own write errors end a recording; the same codes from an
// encoder (the hardware encoder's EIO) drop a frame and never do.
TEST(SinkErrors, OnlyTheFilesOwnWriteErrorsEndTheWriting) {
  ffmpeg::CodecContextPtr encoder(avcodec_alloc_context3(avcodec_find_encoder_by_name("aac")));
  ASSERT_TRUE(encoder);
  encoder->codec = avcodec_find_encoder_by_name("aac");
  struct Case {
    PlatformError error;
    bool ends;
  };
  const Case cases[] = {
      {ffmpeg::av_error(AVERROR(ENOSPC)), true},
      {ffmpeg::av_error(AVERROR(EFBIG)), true},
      {ffmpeg::av_error(AVERROR(EDQUOT)), true},
      {ffmpeg::av_error(AVERROR(EIO)), true},
      {ffmpeg::av_error(AVERROR(ENOENT), "the recording's file was removed from the disk"), true},
      {ffmpeg::encoder_error(*encoder, AVERROR(EIO)), false},
      {ffmpeg::encoder_error(*encoder, AVERROR(EBADF)), false},
      {ffmpeg::encoder_error(*encoder, AVERROR(ENXIO)), false},
      {ffmpeg::av_error(AVERROR(EINVAL)), false},
      {ffmpeg::av_error(AVERROR_INVALIDDATA), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ends_writing(c.error), c.ends) << c.error.debug_form();
  EXPECT_EQ(ffmpeg::encoder_error(*encoder, AVERROR(EIO)).message, "aac encoder: Input/output error");
}

}  // namespace
}  // namespace vostrel
