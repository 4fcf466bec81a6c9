// run_recording on the real FFmpeg sink and the real clock, with synthetic
// audio and capture threads in place of the devices.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/diagnostics.h"
#include "fakes/captured_lines.h"
#include "fakes/forwarding_sink.h"
#include "fakes/synthetic_audio_threads.h"
#include "fakes/synthetic_media.h"
#include "integration/mp4_readback.h"
#include "integration/temp_dir.h"
#include "platform/linux/ffmpeg/media_sink_ffmpeg.h"
#include "recorder/pipeline.h"

namespace vostrel {
namespace {

using namespace std::chrono_literals;

enum class Content { pattern, noise };

// Forwards to the real sink and raises stop once `frames` video frames were
// written, so a test records a known number of ticks however loaded the
// machine is; or, with `throw_instead`, throws from the writing loop then.
class StopAfterFrames final : public fakes::ForwardingSink {
 public:
  StopAfterFrames(std::unique_ptr<MediaSink> inner, SharedFlag stop, size_t frames, bool throw_instead)
      : ForwardingSink(std::move(inner)), stop_(std::move(stop)), frames_(frames), throw_(throw_instead) {}
  SinkStatus write_video(const FrameBuffer& f, int64_t ts, int64_t d) override {
    SinkStatus s = ForwardingSink::write_video(f, ts, d);
    if (++written_ >= frames_) {
      if (throw_) throw std::runtime_error("thrown in the writing loop");
      store_flag(stop_, true);
    }
    return s;
  }

 private:
  SharedFlag stop_;
  size_t frames_;
  bool throw_;
  size_t written_ = 0;
};

// Audio threads that only wait, a mixer that sends a 1 kHz tone every 10 ms
// stamped with the clock, and a capture thread that fills the ring.
struct SyntheticRecording {
  Content content = Content::pattern;
  bool stop_at_capture_start = false;
  bool throw_after_frames = false;
  size_t frames = 1;
  FfmpegSinkOptions sink_options;  // the program's own by default
  SharedFlag stop;
  std::thread capture;

  ~SyntheticRecording() {
    if (capture.joinable()) capture.join();
  }

  RecordingBackends backends() {
    Clock& clock = system_clock();
    return RecordingBackends{
        clock,
        [this, open = ffmpeg_media_sink_factory(sink_options)](
            const std::filesystem::path& path) -> Result<std::unique_ptr<MediaSink>, PlatformError> {
          auto sink = open(path);
          if (!sink) return fail(sink.error());
          return std::unique_ptr<MediaSink>(
              std::make_unique<StopAfterFrames>(std::move(*sink), stop, frames, throw_after_frames));
        },
        [](MicThreadArgs args) { fakes::wait_for_stop(args.stop); },
        [](SysAudioThreadArgs args) { fakes::wait_for_stop(args.stop); },
        [&clock](MixerArgs args) { fakes::tone_mixer_main(std::move(args), clock); },
        [] { return std::unique_ptr<RecordingStream>(); },
        [this](std::optional<uint32_t>, uint32_t, FrameHandlerFlags flags) -> Result<std::thread> {
          if (stop_at_capture_start) store_flag(flags.stop, true);
          capture = std::thread([flags, content = content]() mutable {
            std::mt19937 random(3);
            size_t next = 0;
            for (uint32_t index = 0; !load_flag(flags.stop); ++index) {
              FrameBuffer& frame = flags.ring->slot(next);
              frame.allocate();
              if (content == Content::noise) {
                fakes::draw_noise(frame, random);
              } else {
                fakes::draw_moving_pattern(frame, index);
              }
              if (flags.slot_tx.try_send(next) == SendResult::taken) next = (next + 1) % TEXTURE_RING_SIZE;
              std::this_thread::sleep_for(10ms);
            }
          });
          return std::thread();
        },
    };
  }
};

RecordingInputs inputs_for(const std::filesystem::path& file, uint32_t width, uint32_t height, uint32_t fps,
                           uint32_t bitrate) {
  RecordingInputs in;
  in.stop = make_flag();
  in.mic_muted = make_flag();
  in.desktop_muted = make_flag();
  in.output_path = file.string();
  in.output_file = file;
  in.source_width = width;
  in.source_height = height;
  in.fps = fps;
  in.bitrate = bitrate;
  in.target_width = width + (width & 1);
  in.target_height = height + (height & 1);
  in.mic_changed = make_flag();
  in.active_mic = make_name();
  in.active_sys_audio = make_name();
  in.sys_audio_changed = make_flag();
  in.mic_volume = make_gain();
  in.sys_volume = make_gain();
  return in;
}

// Runs a recording of `frames` ticks on its own thread.
Status record(SyntheticRecording& synthetic, RecordingInputs in, size_t frames) {
  synthetic.frames = frames;
  synthetic.stop = in.stop;
  RunRecording run = make_run_recording(synthetic.backends());
  Status result;
  std::thread recording([&] { result = run(std::move(in)); });
  recording.join();
  return result;
}

TEST(RecordingPipeline, RecordsAFileThatReadsBack) {
  fakes::TempDir dir;
  SyntheticRecording synthetic;
  Status result = record(synthetic, inputs_for(dir.file("rec.mp4"), 640, 360, 30, 2'000'000), 36);
  ASSERT_TRUE(result.ok()) << result.error();

  readback::Mp4File file = readback::read_mp4(dir.file("rec.mp4").string());
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.video.width, 640);
  EXPECT_EQ(file.video.height, 360);
  EXPECT_EQ(file.video.decoded_frames, 36);
  // Time stamps come from the clock: a late tick lengthens a frame, so the
  // duration is at least the ticks' schedule.
  EXPECT_GE(file.video.duration, 35 / 30.0);
  EXPECT_NEAR(file.audio.duration, file.video.duration, 0.1);
  EXPECT_GT(readback::tone_window_fraction(file.audio.left, 9600, 48000, 1000.0), 0.5);
}

TEST(RecordingPipeline, AnExceptionInTheWritingLoopStillLeavesAPlayableFileOfWhatWasWritten) {
  fakes::TempDir dir;
  SyntheticRecording synthetic;
  synthetic.throw_after_frames = true;
  Status result = record(synthetic, inputs_for(dir.file("thrown.mp4"), 320, 240, 30, 1'000'000), 45);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Recording failed: thrown in the writing loop");

  readback::Mp4File file = readback::read_mp4(dir.file("thrown.mp4").string());
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.video.decoded_frames, 45);
  EXPECT_NEAR(file.audio.duration, file.video.duration, 0.1);
}

TEST(RecordingPipeline, AStopBeforeTheFirstTickStillGivesAPlayableFile) {
  fakes::TempDir dir;
  SyntheticRecording synthetic;
  synthetic.stop_at_capture_start = true;
  Status result = record(synthetic, inputs_for(dir.file("short.mp4"), 320, 240, 60, 1'000'000), 1);
  ASSERT_TRUE(result.ok()) << result.error();

  readback::Mp4File file = readback::read_mp4(dir.file("short.mp4").string());
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.video_streams, 1);
  EXPECT_EQ(file.audio_streams, 1);
  EXPECT_GE(file.video.decoded_frames, 1);
  EXPECT_FALSE(file.audio.left.empty());
}

TEST(RecordingPipeline, AnOddSourceSizeIsScaledToTheEvenEncodedSize) {
  fakes::TempDir dir;
  SyntheticRecording synthetic;
  Status result = record(synthetic, inputs_for(dir.file("odd.mp4"), 1365, 767, 30, 4'000'000), 8);
  ASSERT_TRUE(result.ok()) << result.error();
  readback::Mp4File file = readback::read_mp4(dir.file("odd.mp4").string());
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.video.width, 1366);
  EXPECT_EQ(file.video.height, 768);
  EXPECT_EQ(file.video.decoded_frames, 8);
}

// Sums the counts of the writing loop's "encoder behind, N frames dropped" lines.
int dropped_frames_reported(const std::vector<std::string>& lines, int* reports) {
  const std::string marker = "encoder behind, ";
  int dropped = 0;
  *reports = 0;
  for (const std::string& line : lines) {
    const size_t at = line.find(marker);
    if (line.rfind("Video WriteSample error (ts=", 0) != 0 || at == std::string::npos) continue;
    ++*reports;
    dropped += std::stoi(line.substr(at + marker.size()));
  }
  return dropped;
}

// An encoder far slower than the frame rate (x264's slowest preset on one
// thread for 720p60 noise): the writing loop goes on at its pace, frames
// without room are dropped and counted, and the mixer's packets are all
// written, so the tone has no gap of a mixing cycle anywhere.
TEST(RecordingPipeline, AnEncoderSlowerThanTheFrameRateCostsFramesAndNoSound) {
  fakes::TempDir dir;
  testing::CapturedLines diagnostics;
  SyntheticRecording synthetic;
  synthetic.content = Content::noise;
  synthetic.sink_options.hardware = false;
  synthetic.sink_options.x264 = {"veryslow", true, 1};
  const int ticks = 150;
  Status result = record(synthetic, inputs_for(dir.file("slow.mp4"), 1280, 720, 60, 4'000'000), ticks);
  ASSERT_TRUE(result.ok()) << result.error();

  readback::Mp4File file = readback::read_mp4(dir.file("slow.mp4").string());
  ASSERT_EQ(file.error, "");
  int reports = 0;
  const int dropped = dropped_frames_reported(diagnostics.lines(), &reports);
  std::printf("%d ticks: %d frames in the file, %d dropped in %d lines; video %.3f s, audio %.3f s\n", ticks,
              file.video.decoded_frames, dropped, reports, file.video.duration, file.audio.duration);
  EXPECT_GT(file.video.decoded_frames, 0);
  EXPECT_LT(file.video.decoded_frames, ticks / 2) << "the encoder was not behind";
  // Every frame the encoder took is in the file; the drops are reported
  // once a second at most (those of the last second may not be yet).
  EXPECT_LE(file.video.decoded_frames + dropped, ticks);
  EXPECT_GE(file.video.decoded_frames + dropped, ticks - 60);
  EXPECT_LE(reports, static_cast<int>(file.video.duration) + 1);
  EXPECT_NEAR(file.audio.duration, file.video.duration, 0.1);

  // No 10 ms window without the tone, from the first packet to the stop.
  const auto& left = file.audio.left;
  const size_t cycle = 480;
  size_t silent = 0;
  double first_silent = -1;
  for (size_t w = 4800; w + 2 * cycle <= left.size() - 4800; w += cycle) {
    if (readback::rms(left, w, w + cycle) < 0.2) {
      if (first_silent < 0) first_silent = double(w) / 48000;
      ++silent;
    }
  }
  EXPECT_EQ(silent, 0u) << "first silent window at " << first_silent << " s";
}

struct UnwritableCase {
  std::string path;
  std::string expected;
};

class UnwritableOutput : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableOutput, FailsTheSetUpAtItsStep) {
  SyntheticRecording synthetic;
  Status result = record(synthetic, inputs_for(GetParam().path, 320, 240, 30, 1'000'000), 1);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), GetParam().expected);
  EXPECT_FALSE(synthetic.capture.joinable());  // nothing was started after the failing step
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnwritableOutput,
    ::testing::Values(
        UnwritableCase{
            "/dev/full",
            "BeginWriting: Error { code: HRESULT(0xFFFFFFE4), message: \"No space left on device\" }"},
        UnwritableCase{
            "/nonexistent-vostrel-folder/Vostrel_1.mp4",
            "SinkWriter: Error { code: HRESULT(0xFFFFFFFE), message: \"No such file or directory\" }"}));

// The recording runs in a child process whose file size is limited, so the
// disk "fills" after about four seconds of a ten-second recording. The first
// failed write ends the recording at once, and what fit is a regular MP4
// that decodes cleanly: the fragment that did not fit was cut off, and the
// index took its room.
TEST(RecordingPipeline, ADiskThatFillsEndsTheRecordingAtOnceAndWhatFitPlays) {
  fakes::TempDir dir;
  const std::filesystem::path path = dir.file("full.mp4");
  constexpr rlim_t kLimit = 1'000'000;
  constexpr size_t kFrames = 300;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{kLimit, kLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::mutex mutex;
    std::vector<std::string> lines;
    set_diagnostics_sink([&](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
    SyntheticRecording synthetic;
    synthetic.content = Content::noise;
    Status result = record(synthetic, inputs_for(path, 320, 240, 30, 2'000'000), kFrames);
    std::ostringstream report;
    report << (result.ok() ? std::string("ok") : result.error()) << '\n';
    for (const std::string& line : lines) report << line << '\n';
    std::string text = report.str();
    ssize_t ignored = ::write(fds[1], text.data(), text.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));

  std::istringstream report(text);
  std::string result;
  std::getline(report, result);
  const std::string too_large = "Error { code: HRESULT(0xFFFFFFE5), message: \"File too large\" }";
  EXPECT_EQ(result, "MP4 finalization failed (disk full?): " + too_large);
  int write_errors = 0;
  bool critical = false;
  for (std::string line; std::getline(report, line);) {
    bool video = line.rfind("Video WriteSample error (ts=", 0) == 0;
    bool audio = line.rfind("Audio WriteSample error (", 0) == 0;
    if ((video || audio) && line.ends_with("): " + too_large)) ++write_errors;
    if (line == "CRITICAL: sink.Finalize() failed: " + too_large + " - MP4 may be corrupted!")
      critical = true;
  }
  EXPECT_EQ(write_errors, 1) << text;  // the first failed write ended the recording
  EXPECT_TRUE(critical) << text;
  EXPECT_LE(std::filesystem::file_size(path), kLimit);

  readback::Mp4File file = readback::read_mp4(path.string());
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.video_streams, 1);
  EXPECT_EQ(file.audio_streams, 1);
  EXPECT_GE(file.video.decoded_frames, 60);  // at least two of the four seconds that fit
  EXPECT_LT(file.video.decoded_frames, static_cast<int>(kFrames) * 2 / 3);
  EXPECT_GE(file.audio.duration, 2.0);
  const std::vector<std::string> boxes = readback::top_level_boxes(path.string());
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1) << ::testing::PrintToString(boxes);
  EXPECT_EQ(boxes.back(), "moov") << ::testing::PrintToString(boxes);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0) << ::testing::PrintToString(boxes);
  const readback::ToolReadings tools = readback::read_with_tools(path.string(), 1.0);
  EXPECT_EQ(tools.ffmpeg_errors, "");
  const double longest = std::max(file.video.duration, file.audio.duration);
  EXPECT_NEAR(tools.ffprobe_duration, longest, 0.05);
  EXPECT_NEAR(tools.gst_duration, longest, 0.05);
}

}  // namespace
}  // namespace vostrel
