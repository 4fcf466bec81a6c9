// Whole recordings through start_recording … stop_recording on the real
// X server, the private PulseAudio server and FFmpeg, read back and decoded.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/diagnostics.h"
#include "fakes/captured_lines.h"
#include "integration/mp4_readback.h"
#include "integration/private_pulse.h"
#include "integration/private_xvfb.h"
#include "integration/road_fixture.h"
#include "integration/sync_measure.h"
#include "integration/temp_dir.h"

namespace vostrel {
namespace {

using namespace std::chrono_literals;
using road::steady_now;
using sync::ClickTrack;
using sync::first_click_after;
using sync::median_of;
using sync::sample_at;
using sync::seconds;
using sync::sleep_until_steady;
using std::chrono::nanoseconds;

constexpr double kMicFrequency = 440;   // the test server's sine source
constexpr double kSysFrequency = 1000;  // the tone the test plays into the sink
constexpr float kSysAmplitude = 0.4f;

StartRecordingArgs args_for(const fakes::TempDir& dir, uint32_t fps, uint32_t target_height = 0) {
  StartRecordingArgs args;
  args.fps = fps;
  args.bitrate = 8'000'000;
  args.target_height = target_height;
  args.save_dir = dir.path().string();
  return args;
}

// The colours the painter shows, one per second, and what they become in
// the file's BT.709 limited-range YUV.
constexpr std::array<uint32_t, 5> kColours = {0xC02020, 0x20C020, 0x2020C0, 0xE0E0E0, 0xC0C020};

readback::VideoTrack::Colour yuv_of(uint32_t rgb) {
  const double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + y * 219 / 255, 128 + (b - y) / 1.8556 * 224 / 255, 128 + (r - y) / 1.5748 * 224 / 255};
}

double distance(const readback::VideoTrack::Colour& a, const readback::VideoTrack::Colour& b) {
  return std::sqrt((a.y - b.y) * (a.y - b.y) + (a.u - b.u) * (a.u - b.u) + (a.v - b.v) * (a.v - b.v));
}

// The index of the painter colour a decoded picture shows, or -1 when it is
// near none of them (a blank frame, for one).
int colour_index(const readback::VideoTrack::Colour& c) {
  for (size_t k = 0; k < kColours.size(); ++k) {
    if (distance(c, yuv_of(kColours[k])) < 20) return static_cast<int>(k);
  }
  return -1;
}

// Median over the 100 ms windows of [from, to) seconds of `measure`: a gap
// left by a loaded machine spoils a window, not the figure.
template <typename Measure>
double median_over(const readback::AudioTrack& audio, double from, double to, Measure measure) {
  std::vector<double> values;
  for (double t = from; t + 0.1 <= to; t += 0.1) {
    values.push_back(measure(sample_at(audio, t), sample_at(audio, t + 0.1)));
  }
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The tone's amplitude within half a percent of its frequency: the mixer and
// the sink take up device clock drift by playing a source up to 0.2 % faster
// or slower each, which moves a tone off a 0.1 s window's exact bin.
double median_tone(const readback::AudioTrack& audio, double from, double to, double frequency) {
  return median_over(audio, from, to, [&](size_t b, size_t e) {
    double best = 0;
    for (int k = -5; k <= 5; ++k) {
      best = std::max(best, road::tone_amplitude(audio.left, b, e, frequency * (1 + 0.001 * k)));
    }
    return best;
  });
}

double median_rms(const readback::AudioTrack& audio, double from, double to) {
  return median_over(audio, from, to, [&](size_t b, size_t e) { return readback::rms(audio.left, b, e); });
}

// Share of the 20 ms windows of [from, to) seconds in which the tone at
// `frequency` reaches half of `amplitude`.
double tone_presence(const readback::AudioTrack& audio, double from, double to, double frequency,
                     double amplitude) {
  constexpr size_t kWindow = 960;
  size_t windows = 0, present = 0;
  for (size_t at = sample_at(audio, from); at + kWindow <= std::min(sample_at(audio, to), audio.left.size());
       at += kWindow) {
    ++windows;
    if (road::tone_amplitude(audio.left, at, at + kWindow, frequency) > 0.5 * amplitude) ++present;
  }
  return windows ? double(present) / double(windows) : 0;
}

// The longest stretch of [from, to) seconds without the tone at `frequency`,
// in milliseconds: 2 ms windows (two periods of a 1 kHz tone) a millisecond
// apart, each without the tone when it stays below half of `amplitude`.
double longest_gap_ms(const readback::AudioTrack& audio, double from, double to, double frequency,
                      double amplitude, double* at = nullptr) {
  constexpr size_t kWindow = 96, kStep = 48;
  size_t run = 0, longest = 0;
  for (size_t i = sample_at(audio, from); i + kWindow <= std::min(sample_at(audio, to), audio.left.size());
       i += kStep) {
    if (road::tone_amplitude(audio.left, i, i + kWindow, frequency) < 0.5 * amplitude) {
      if (++run > longest) {
        longest = run;
        if (at) *at = audio.first_sample_time + double(i) / 48000;
      }
    } else {
      run = 0;
    }
  }
  return double(longest);
}

// Runs `command` through the shell; true when it succeeded.
bool shell(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// A record stream that asks for 10 ms fragments from `device`, while the
// object lives: a null sink with no such client hands its audio over two
// seconds at a time, and it takes that long to follow the first client
// that asks for less.
class ShortFragments {
 public:
  explicit ShortFragments(const std::string& device) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    pid_ = testing::spawn_quiet({"parec", "--latency-msec=10", "--device=" + device}, std::move(env));
  }
  ~ShortFragments() { testing::kill_and_reap(pid_); }
  ShortFragments(const ShortFragments&) = delete;
  ShortFragments& operator=(const ShortFragments&) = delete;

 private:
  pid_t pid_ = -1;
};

// A module of the test's PulseAudio server, loaded while the object lives.
class PulseModule {
 public:
  explicit PulseModule(const std::string& arguments) {
    FILE* out = ::popen(("pactl load-module " + arguments).c_str(), "r");
    if (!out) return;
    char line[64] = {};
    if (std::fgets(line, sizeof line, out)) index_ = std::atoi(line);
    ::pclose(out);
  }
  ~PulseModule() {
    if (index_ >= 0) shell("pactl unload-module " + std::to_string(index_));
  }
  bool loaded() const { return index_ >= 0; }

 private:
  int index_ = -1;
};

// A steady tone into the system sound, from the instant it is heard.
road::SoundPlayer::Generator steady_tone(double frequency, float amplitude) {
  return [frequency, amplitude](nanoseconds heard_at) {
    return amplitude * static_cast<float>(std::sin(2 * M_PI * frequency * seconds(heard_at)));
  };
}

class RecordingRoadRate : public ::testing::TestWithParam<uint32_t> {};

// Five seconds at the given rate on a 960×540 screen of its own (the shared
// CI machine does not hold 60 frames a second of 1080p while other jobs
// run; the 1080p screen is recorded by the size checks): one colour a
// second on the screen, the microphone at half volume, the system tone at
// three quarters; the microphone is muted at 2.5 s, the system sound at 3.75 s.
TEST_P(RecordingRoadRate, FiveSecondsHoldEveryFrameThePictureAndBothSourcesAtTheirVolumes) {
  const uint32_t fps = GetParam();
  std::optional<double> mic_amplitude = road::source_tone_amplitude("test_mic", kMicFrequency);
  ASSERT_TRUE(mic_amplitude.has_value());
  ASSERT_GT(*mic_amplitude, 0.05);

  testing::PrivateXvfb xvfb(960, 540);
  ASSERT_TRUE(xvfb.running());
  fakes::TempDir dir;
  road::ScreenPainter painter(xvfb.name());
  ASSERT_TRUE(painter.ok());
  painter.fill(kColours[0]);
  road::RoadEngine engine(xvfb.name());
  store_gain(engine.state().mic_volume, 0.5f);
  store_gain(engine.state().sys_volume, 0.75f);
  road::SoundPlayer player(steady_tone(kSysFrequency, kSysAmplitude));
  std::this_thread::sleep_for(300ms);  // the tone is flowing before the start
  ASSERT_EQ(player.error(), "");

  auto path = engine.start(args_for(dir, fps));
  ASSERT_TRUE(path.ok()) << path.error();
  const nanoseconds start = engine.wait_for_start_instant();
  std::array<double, 6> colour_from{};  // file time at which colour k is on the screen
  for (size_t k = 1; k < kColours.size(); ++k) {
    if (k == 3) {
      sleep_until_steady(start + 2500ms);
      store_flag(engine.state().mic_muted, true);
    }
    if (k == 4) {
      sleep_until_steady(start + 3750ms);
      store_flag(engine.state().desktop_muted, true);
    }
    sleep_until_steady(start + std::chrono::seconds(k));
    painter.fill(kColours[k]);
    colour_from[k] = seconds(steady_now() - start);
  }
  sleep_until_steady(start + 5s);
  colour_from[5] = seconds(steady_now() - start);
  engine.stop();
  ASSERT_EQ(player.error(), "");
  EXPECT_TRUE(engine.events().events().empty());

  readback::Mp4File file = readback::read_mp4(*path);
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.video.width, 960);
  EXPECT_EQ(file.video.height, 540);
  const double expected_frames = fps * colour_from[5];
  EXPECT_NEAR(file.video.decoded_frames, expected_frames, 0.02 * expected_frames);

  // Every frame well inside a colour's second shows that colour.
  const auto& times = file.video.frame_times;
  const auto& colours = file.video.probe_colours;
  ASSERT_EQ(times.size(), colours.size());
  for (size_t k = 0; k < kColours.size(); ++k) {
    const double from = k == 0 ? 0.2 : colour_from[k] + 0.1;
    const double to = colour_from[k + 1] - 0.05;
    int checked = 0, wrong = 0;
    for (size_t i = 0; i < times.size(); ++i) {
      if (times[i] < from || times[i] > to) continue;
      ++checked;
      if (colour_index(colours[i]) != static_cast<int>(k)) ++wrong;
    }
    EXPECT_GT(checked, 0) << "colour " << k;
    EXPECT_EQ(wrong, 0) << "colour " << k << ": " << wrong << " of " << checked << " frames";
  }
  // The screen showed the first colour before the start: the file shows it
  // from its first frames on, not after half a second of blank pictures
  // (the capture's first grab runs after the start instant, so a few blank
  // frames come first on a busy machine).
  size_t first_shown = 0;
  while (first_shown < colours.size() && colour_index(colours[first_shown]) != 0) ++first_shown;
  ASSERT_LT(first_shown, colours.size());
  std::printf("first frame with the screen's picture: #%zu at %.3f s\n", first_shown, times[first_shown]);
  EXPECT_LT(times[first_shown], 0.5);

  const readback::AudioTrack& audio = file.audio;
  const double mic_expected = 0.5 * *mic_amplitude;
  const double sys_expected = 0.75 * kSysAmplitude;
  const double mic_before = median_tone(audio, 0.3, 2.4, kMicFrequency);
  const double sys_before = median_tone(audio, 0.3, 2.4, kSysFrequency);
  const double mic_after = median_tone(audio, 2.8, 3.7, kMicFrequency);
  const double sys_after = median_tone(audio, 2.8, 3.7, kSysFrequency);
  const double rms_muted = median_rms(audio, 4.1, colour_from[5] - 0.1);
  std::printf(
      "mic %.4f (expected %.4f), system %.4f (expected %.4f); after the mic mute %.4f / %.4f; "
      "both muted rms %.5f; video %.3f s, audio %.3f s\n",
      mic_before, mic_expected, sys_before, sys_expected, mic_after, sys_after, rms_muted,
      file.video.duration, audio.duration);
  std::printf("%d frames; audio from %.3f s:\n", file.video.decoded_frames, audio.first_sample_time);
  for (double t = 0; t < 5; t += 0.25) {
    std::printf("  %.2f s: mic %.3f, system %.3f, rms %.3f\n", t,
                median_tone(audio, t, t + 0.25, kMicFrequency),
                median_tone(audio, t, t + 0.25, kSysFrequency), median_rms(audio, t, t + 0.25));
  }
  EXPECT_NEAR(mic_before, mic_expected, 0.15 * mic_expected);
  EXPECT_NEAR(sys_before, sys_expected, 0.15 * sys_expected);
  EXPECT_LT(mic_after, 0.01);
  EXPECT_NEAR(sys_after, sys_expected, 0.15 * sys_expected);
  EXPECT_LT(rms_muted, 0.005);
  // Both tracks cover the whole recording.
  EXPECT_NEAR(audio.duration, file.video.duration, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Rates, RecordingRoadRate, ::testing::Values(30u, 60u),
                         [](const auto& info) { return std::to_string(info.param) + "fps"; });

struct SizeCase {
  std::string name;
  uint32_t screen_width = 0;  // 0: the 1920×1080 test screen
  uint32_t screen_height = 0;
  uint32_t target_height = 0;
  int width = 0;
  int height = 0;
};

class RecordingRoadSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RecordingRoadSize, EncodesTheChosenEvenSizeOfTheWholeScreen) {
  const SizeCase& c = GetParam();
  std::unique_ptr<testing::PrivateXvfb> xvfb;
  std::optional<std::string> display;
  if (c.screen_width) {
    xvfb = std::make_unique<testing::PrivateXvfb>(c.screen_width, c.screen_height);
    ASSERT_TRUE(xvfb->running());
    display = xvfb->name();
  }
  fakes::TempDir dir;
  road::ScreenPainter painter(display);
  ASSERT_TRUE(painter.ok());
  painter.fill(kColours[2]);
  road::RoadEngine engine(display);
  auto path = engine.start(args_for(dir, 30, c.target_height));
  ASSERT_TRUE(path.ok()) << path.error();
  const nanoseconds start = engine.wait_for_start_instant();
  sleep_until_steady(start + 1s);
  engine.stop();

  readback::Mp4File file = readback::read_mp4(*path);
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.video.width, c.width);
  EXPECT_EQ(file.video.height, c.height);
  ASSERT_FALSE(file.video.probe_colours.empty());
  EXPECT_EQ(colour_index(file.video.probe_colours.back()), 2);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RecordingRoadSize,
                         ::testing::Values(SizeCase{"Target720", 0, 0, 720, 1280, 720},
                                           SizeCase{"OddScreen", 1365, 767, 0, 1366, 768}),
                         [](const auto& info) { return info.param.name; });

TEST(RecordingRoad, ADeviceChangeReopensTheDeviceAndTheSoundGoesOn) {
  fakes::TempDir dir;
  testing::CapturedLines diagnostics;
  road::ScreenPainter painter;
  road::RoadEngine engine;
  road::SoundPlayer player(steady_tone(kSysFrequency, kSysAmplitude));
  std::this_thread::sleep_for(300ms);

  auto path = engine.start(args_for(dir, 30));
  ASSERT_TRUE(path.ok()) << path.error();
  const nanoseconds start = engine.wait_for_start_instant();
  sleep_until_steady(start + 1s);
  update_active_mic(engine.env(), std::string("Test Microphone"));
  update_active_sys_audio(engine.env(), std::string("Test Speakers"));
  sleep_until_steady(start + 3500ms);
  engine.stop();

  EXPECT_TRUE(diagnostics.has("Mic hot-swap → Some(\"Test Microphone\")")) << diagnostics.text();
  EXPECT_TRUE(diagnostics.has("Sys Audio hot-swap → Some(\"Test Speakers\")")) << diagnostics.text();
  readback::Mp4File file = readback::read_mp4(*path);
  ASSERT_EQ(file.error, "");
  // The reopen takes a poll and a pause; both sources go on after it.
  for (double frequency : {kMicFrequency, kSysFrequency}) {
    const double before = median_tone(file.audio, 0.3, 0.95, frequency);
    const double after = median_tone(file.audio, 1.6, 3.4, frequency);
    EXPECT_GT(before, 0.05) << frequency << " Hz";
    EXPECT_NEAR(after, before, 0.15 * before) << frequency << " Hz";
  }
  EXPECT_NEAR(file.audio.duration, file.video.duration, 0.1);
}

// PulseAudio's sine source has a fixed latency of 2 s: it hands over two
// seconds at once and nothing in between. Every block is in the file, and
// so is the system sound beside it, from half a second in to the stop (the
// microphone's last block is still inside its device then), without a gap
// where a block lands.
TEST(RecordingRoad, AMicrophoneThatDeliversTwoSecondsAtOnceLosesNoneOfItNorTheSystemSound) {
  constexpr double kBurstFrequency = 660;
  PulseModule sine("module-sine-source source_name=burst_mic rate=44100 frequency=660");
  ASSERT_TRUE(sine.loaded());
  // The system tone comes from the server itself: a client's player may
  // miss a fragment on a loaded machine, and that is not what is measured.
  PulseModule tone("module-sine sink=test_speakers frequency=1000");
  ASSERT_TRUE(tone.loaded());
  testing::PrivateXvfb xvfb(320, 240);
  ASSERT_TRUE(xvfb.running());
  fakes::TempDir dir;
  road::RoadEngine engine(xvfb.name());
  std::this_thread::sleep_for(300ms);

  StartRecordingArgs args = args_for(dir, 30);
  args.mic_name = "Sine source at 660 Hz";
  auto path = engine.start(args);
  ASSERT_TRUE(path.ok()) << path.error();
  const nanoseconds start = engine.wait_for_start_instant();
  sleep_until_steady(start + 7s);
  const double stopped = seconds(steady_now() - start);
  engine.stop();

  readback::Mp4File file = readback::read_mp4(*path);
  ASSERT_EQ(file.error, "");
  // Both tones as the server's own sources carry them.
  const double mic_amplitude = road::source_tone_amplitude("burst_mic", kBurstFrequency).value_or(0);
  const double sys_amplitude = road::source_tone_amplitude("test_speakers.monitor", kSysFrequency).value_or(0);
  const double mic = tone_presence(file.audio, 0.5, stopped - 2.1, kBurstFrequency, mic_amplitude);
  const double sys = tone_presence(file.audio, 0.5, stopped - 0.1, kSysFrequency, sys_amplitude);
  std::printf("microphone %.4f in %.1f %% of its time, system sound %.4f in %.1f %%; video %.3f s, audio %.3f s\n",
              mic_amplitude, 100 * mic, sys_amplitude, 100 * sys, file.video.duration, file.audio.duration);
  for (double t = 0; t + 0.25 <= stopped; t += 0.25) {
    std::printf("  %.2f s: microphone %3.0f %%, system %3.0f %%\n", t,
                100 * tone_presence(file.audio, t, t + 0.25, kBurstFrequency, mic_amplitude),
                100 * tone_presence(file.audio, t, t + 0.25, kSysFrequency, sys_amplitude));
  }
  // The system sound goes on whole where the microphone's blocks land: no
  // gap longer than one mixing cycle.
  double gap_at = 0;
  const double gap = longest_gap_ms(file.audio, 0.5, stopped - 0.1, kSysFrequency, sys_amplitude, &gap_at);
  std::printf("longest gap in the system sound: %.0f ms, ending at %.3f s\n", gap, gap_at);
  EXPECT_GT(mic_amplitude, 0.01);
  EXPECT_GT(sys_amplitude, 0.05);
  EXPECT_GE(mic, 0.99);
  EXPECT_GE(sys, 0.99);
  EXPECT_LE(gap, 10);
  EXPECT_NEAR(file.audio.duration, file.video.duration, 0.1);
}

// A microphone switched during a recording, on a sound server of the
// test's own: "streamed" is a source that hands over short fragments (the
// server's 440 Hz tone), "bursty" PulseAudio's sine source, which hands over
// two seconds at once (660 Hz), "none" no input device at all. The speakers
// play a 1 kHz tone throughout.
enum class Mic { streamed, bursty, none };

const char* mic_name(Mic mic) {
  switch (mic) {
    case Mic::streamed: return "streamed";
    case Mic::bursty: return "bursty";
    case Mic::none: return "none";
  }
  return "?";
}

constexpr double kSwitchSpeakerTone = 1000, kStreamedTone = 440, kBurstyTone = 660;

// The microphones of one server, switched as a user meets it: a new device
// becomes the default and the old one is removed (its stream ends and the
// recorder reopens the default), or, from no microphone, the user picks the
// bursty one.
class MicSwitcher {
 public:
  explicit MicSwitcher(const RecorderEnv& env) : env_(env) {
    // The server's own microphone goes; the streamed one here is the same
    // tone under a module of the test's, so that it can be removed and
    // loaded again.
    shell("pactl unload-module $(pactl list short modules | awk '/source_name=restart_mic/ {print $1}')");
  }

  void set_up(Mic mic) {
    if (mic == Mic::streamed) load_streamed();
    if (mic == Mic::bursty) load_bursty();
    current_ = mic;
  }

  void switch_to(Mic next) {
    const Mic previous = current_;
    if (next == Mic::streamed) load_streamed();
    if (next == Mic::bursty) load_bursty();
    if (previous == Mic::streamed) streamed_.reset();
    if (previous == Mic::bursty) bursty_.reset();
    if (previous == Mic::none) update_active_mic(env_, std::string("Sine source at 660 Hz"));
    current_ = next;
  }

 private:
  void load_streamed() {
    streamed_ = std::make_unique<PulseModule>(
        "module-remap-source source_name=switch_mic master=restart_feed.monitor channels=1 "
        "master_channel_map=mono channel_map=mono");
    shell("pactl set-default-source switch_mic");
  }
  void load_bursty() {
    bursty_ = std::make_unique<PulseModule>("module-sine-source source_name=burst_mic rate=44100 frequency=660");
    shell("pactl set-default-source burst_mic");
  }

  const RecorderEnv& env_;
  Mic current_ = Mic::none;
  std::unique_ptr<PulseModule> streamed_, bursty_;
};

// One tone in a recording, in 100 ms blocks.
struct ToneBlocks {
  std::vector<double> amplitude;  // of block k, [k/10, k/10 + 0.1) seconds
};

ToneBlocks tone_blocks(const readback::AudioTrack& audio, double until, double frequency) {
  ToneBlocks blocks;
  for (double t = 0; t + 0.1 <= until + 1e-9; t += 0.1) {
    blocks.amplitude.push_back(road::tone_amplitude(audio.left, sample_at(audio, t), sample_at(audio, t + 0.1),
                                                    frequency));
  }
  return blocks;
}

// Share of the blocks of [from, to) seconds in which the tone reaches half
// of `amplitude`, and the longest run of blocks without it, in ms.
struct Presence {
  double share = 0;
  double longest_gap_ms = 0;
};

Presence presence(const ToneBlocks& blocks, double from, double to, double amplitude) {
  Presence p;
  size_t count = 0, heard = 0, run = 0, longest = 0;
  for (size_t k = 0; k < blocks.amplitude.size(); ++k) {
    const double t = 0.1 * double(k);
    if (t < from - 1e-9 || t + 0.1 > to + 1e-9) continue;
    ++count;
    if (blocks.amplitude[k] > 0.5 * amplitude) {
      ++heard;
      run = 0;
    } else {
      longest = std::max(longest, ++run);
    }
  }
  p.share = count ? double(heard) / double(count) : 0;
  p.longest_gap_ms = 100.0 * double(longest);
  return p;
}

struct MicStep {
  double at = 0;  // seconds into the recording
  Mic mic = Mic::none;
};

struct MicSwitchCase {
  std::string name;
  Mic first = Mic::none;
  std::vector<MicStep> steps;
  double length = 0;  // seconds recorded
};

// A recording engine on a sound server and a small screen of its own.
struct PrivateRoad {
  PrivateRoad(double speaker_frequency, double mic_frequency)
      : pulse(dir.file("pulse"), speaker_frequency, mic_frequency) {}

  fakes::TempDir dir;
  testing::PrivatePulse pulse;
  testing::PrivateXvfb xvfb{320, 240};
  testing::CapturedLines diagnostics;
  road::RoadEngine engine{xvfb.name()};
};

class RecordingRoadMicSwitch : public ::testing::TestWithParam<MicSwitchCase> {};

// The system sound goes on through every switch: at most 100 ms of it
// missing at a switch, none elsewhere; each microphone is heard while it is
// the one in use (a bursty one up to its last block, still inside its
// device at the stop).
TEST_P(RecordingRoadMicSwitch, TheSystemSoundGoesOnAndEachMicrophoneIsHeard) {
  const MicSwitchCase& c = GetParam();
  PrivateRoad rig(kSwitchSpeakerTone, kStreamedTone);
  ASSERT_TRUE(rig.xvfb.running());
  road::RoadEngine& engine = rig.engine;
  testing::CapturedLines& diagnostics = rig.diagnostics;
  MicSwitcher switcher(engine.env());
  switcher.set_up(c.first);
  // The server's null sinks hand over short fragments before the start.
  ShortFragments speakers("restart_speakers.monitor"), feed("restart_feed.monitor");
  std::this_thread::sleep_for(2200ms);

  auto path = engine.start(args_for(rig.dir, 30));
  ASSERT_TRUE(path.ok()) << path.error();
  const nanoseconds start = engine.wait_for_start_instant();
  std::vector<double> switched;
  for (const MicStep& step : c.steps) {
    sleep_until_steady(start + std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(step.at)));
    switched.push_back(seconds(steady_now() - start));
    switcher.switch_to(step.mic);
  }
  sleep_until_steady(start + std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(c.length)));
  const double stopped = seconds(steady_now() - start);
  engine.stop();

  readback::Mp4File file = readback::read_mp4(*path);
  ASSERT_EQ(file.error, "");
  std::printf("%s\n", diagnostics.text().c_str());
  const ToneBlocks sys = tone_blocks(file.audio, stopped, kSwitchSpeakerTone);
  const ToneBlocks streamed = tone_blocks(file.audio, stopped, kStreamedTone);
  const ToneBlocks bursty = tone_blocks(file.audio, stopped, kBurstyTone);
  // The times each microphone is in use: from its switch to the next.
  std::vector<MicStep> spans = {{0, c.first}};
  for (size_t i = 0; i < c.steps.size(); ++i) spans.push_back({switched[i], c.steps[i].mic});
  // Each tone's level where it is surely present: the upper quartile of
  // its blocks while it is in use.
  auto level = [&](const ToneBlocks& blocks, Mic mic) {
    std::vector<double> a;
    for (size_t k = 0; k < blocks.amplitude.size(); ++k) {
      const double t = 0.1 * double(k);
      for (size_t i = 0; i < spans.size(); ++i) {
        const double to = i + 1 < spans.size() ? spans[i + 1].at : stopped;
        if (spans[i].mic == mic && t >= spans[i].at && t + 0.1 <= to) a.push_back(blocks.amplitude[k]);
      }
    }
    std::sort(a.begin(), a.end());
    return a.empty() ? 1.0 : a[a.size() * 3 / 4];
  };
  std::vector<double> all(sys.amplitude);
  std::sort(all.begin(), all.end());
  const double sys_level = all.empty() ? 0 : all[all.size() * 3 / 4];
  const double streamed_level = level(streamed, Mic::streamed), bursty_level = level(bursty, Mic::bursty);
  std::string line;
  for (size_t k = 0; k < sys.amplitude.size(); ++k) {
    const bool mic_heard =
        streamed.amplitude[k] > 0.5 * streamed_level || bursty.amplitude[k] > 0.5 * bursty_level;
    line += std::string(mic_heard ? "M" : "-") + (sys.amplitude[k] > 0.5 * sys_level ? "S" : "-") + " ";
  }
  std::printf("%s, switched at", c.name.c_str());
  for (double t : switched) std::printf(" %.2f", t);
  std::printf(" s, stopped at %.2f s:\n%s\n", stopped, line.c_str());
  EXPECT_GT(sys_level, 0.01);

  // The system sound: from 0.5 s (a fresh server's first fragments) to the stop.
  const double first_switch = switched.front();
  const double last_switch = switched.back();
  const Presence sys_before = presence(sys, 0.5, first_switch, sys_level);
  const Presence sys_after = presence(sys, last_switch + 0.5, stopped - 0.1, sys_level);
  const Presence sys_all = presence(sys, 0.5, stopped - 0.1, sys_level);
  std::printf("system sound: before %.3f (gap %.0f ms), after %.3f (gap %.0f ms), whole %.3f (gap %.0f ms)\n",
              sys_before.share, sys_before.longest_gap_ms, sys_after.share, sys_after.longest_gap_ms,
              sys_all.share, sys_all.longest_gap_ms);
  double gap_at = 0;
  const double fine_gap = longest_gap_ms(file.audio, 0.5, stopped - 0.1, kSwitchSpeakerTone, sys_level, &gap_at);
  std::printf("longest gap in the system sound: %.0f ms, ending at %.3f s\n", fine_gap, gap_at);
  EXPECT_LE(fine_gap, 100) << "ending at " << gap_at;
  EXPECT_EQ(sys_before.longest_gap_ms, 0);
  EXPECT_EQ(sys_after.longest_gap_ms, 0);

  // Each microphone while it is in use.
  for (size_t i = 0; i < spans.size(); ++i) {
    const Mic mic = spans[i].mic;
    if (mic == Mic::none) continue;
    const bool last = i + 1 == spans.size();
    // A stream the server moves to a bursty source gets its first audio
    // only from the source's next block on (up to a second later).
    const double from = spans[i].at + (i == 0 ? 0.5 : mic == Mic::bursty ? 1.0 : 0.4);
    // A bursty microphone's last block is still inside its device when it
    // goes (or the recording stops).
    const double to = (last ? stopped : spans[i + 1].at) - (mic == Mic::bursty ? 2.1 : last ? 0.1 : 0);
    if (to - from < 0.3) continue;
    const ToneBlocks& blocks = mic == Mic::streamed ? streamed : bursty;
    const double mic_level = mic == Mic::streamed ? streamed_level : bursty_level;
    const Presence heard = presence(blocks, from, to, mic_level);
    std::printf("%s microphone %.1f–%.1f s: %.3f (gap %.0f ms)\n", mic_name(mic), from, to, heard.share,
                heard.longest_gap_ms);
    EXPECT_GT(mic_level, 0.01) << mic_name(mic);
    EXPECT_GE(heard.share, 0.9) << mic_name(mic) << " from " << from;
  }
  EXPECT_NEAR(file.audio.duration, file.video.duration, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, RecordingRoadMicSwitch,
    ::testing::Values(MicSwitchCase{"StreamedToBursty", Mic::streamed, {{2.0, Mic::bursty}}, 7.5},
                      MicSwitchCase{"BurstyToNone", Mic::bursty, {{3.0, Mic::none}}, 5.5},
                      MicSwitchCase{"NoneToBursty", Mic::none, {{2.0, Mic::bursty}}, 7.5},
                      MicSwitchCase{"BurstyToStreamed", Mic::bursty, {{3.0, Mic::streamed}}, 6.0},
                      MicSwitchCase{"TwoWithinASecond", Mic::streamed, {{2.0, Mic::bursty}, {2.6, Mic::streamed}},
                                    6.0}),
    [](const auto& info) { return info.param.name; });

// The sound server killed 3 s into a recording and started again 3 s later:
// both streams are opened again, the tones come back, and the picture and
// its time line go on throughout.
TEST(RecordingRoad, TheSoundComesBackAfterTheSoundServerRestarts) {
  constexpr double kSpeakerTone = 1000, kMicTone = 440;
  PrivateRoad rig(kSpeakerTone, kMicTone);
  ASSERT_TRUE(rig.xvfb.running());
  road::RoadEngine& engine = rig.engine;
  testing::PrivatePulse& pulse = rig.pulse;
  testing::CapturedLines& diagnostics = rig.diagnostics;

  auto path = engine.start(args_for(rig.dir, 30));
  ASSERT_TRUE(path.ok()) << path.error();
  const nanoseconds start = engine.wait_for_start_instant();
  sleep_until_steady(start + 3s);
  pulse.kill();
  sleep_until_steady(start + 6s);
  ASSERT_TRUE(pulse.start());
  sleep_until_steady(start + 11s);
  const double stopped = seconds(steady_now() - start);
  engine.stop();

  EXPECT_TRUE(diagnostics.has("Mic hot-swap → None")) << diagnostics.text();
  EXPECT_TRUE(diagnostics.has("Sys Audio hot-swap → None")) << diagnostics.text();
  readback::Mp4File file = readback::read_mp4(*path);
  ASSERT_EQ(file.error, "");
  for (double t = 0; t + 0.5 <= stopped; t += 0.5) {
    std::printf("  %.1f s: speakers %.3f, microphone %.3f, rms %.3f\n", t,
                median_tone(file.audio, t, t + 0.5, kSpeakerTone), median_tone(file.audio, t, t + 0.5, kMicTone),
                median_rms(file.audio, t, t + 0.5));
  }
  // A freshly started server's null sinks hand over their first two
  // seconds at once (until a client asks for short fragments): the tones
  // are measured from then on, before the kill and after the restart.
  for (double frequency : {kSpeakerTone, kMicTone}) {
    const double before = median_tone(file.audio, 2.1, 2.9, frequency);
    const double during = median_tone(file.audio, 3.5, 5.9, frequency);
    const double after = median_tone(file.audio, 8.5, stopped - 0.2, frequency);
    std::printf("%.0f Hz: %.4f before, %.4f while the server is down, %.4f after\n", frequency, before, during,
                after);
    EXPECT_GT(before, 0.01) << frequency << " Hz";
    EXPECT_LT(during, 0.1 * before) << frequency << " Hz";
    EXPECT_NEAR(after, before, 0.15 * before) << frequency << " Hz";
  }
  EXPECT_NEAR(file.video.duration, stopped, 0.2);
  EXPECT_NEAR(file.video.decoded_frames, 30 * stopped, 0.03 * 30 * stopped);
  EXPECT_NEAR(file.audio.duration, file.video.duration, 0.1);
}

// The screen turns white for 200 ms at `at` (a steady instant) while a click
// is heard: answers the file time (since `start`) at which it was drawn.
// A flash and its click: the instant the click plays at and the instant the
// screen turned white, in file time. Under load the painter may draw tens of
// milliseconds after the click.
struct Flash {
  double clicked = 0;
  double drawn = 0;
};

Flash flash_and_click(road::ScreenPainter& painter, ClickTrack& clicks, nanoseconds start, nanoseconds at) {
  clicks.add(at);
  sleep_until_steady(at);
  painter.fill(0xFFFFFF);
  const double drawn = seconds(steady_now() - start);
  std::this_thread::sleep_for(200ms);
  painter.fill(0x000000);
  return {seconds(at - start), drawn};
}

// Flash instants spread over the phases of a frame, so that a grabbing
// grid does not see every flash at the same point of its frame: the n-th
// lies at a fraction (n × golden ratio, modulo 1) of a frame interval after
// its whole time.
nanoseconds spread_in_frame(int n, uint32_t fps) {
  const double fraction = std::fmod(n * 0.6180339887, 1.0);
  return nanoseconds(static_cast<int64_t>(fraction * 1e9 / fps));
}

// A small private screen, black, and the painter that flashes it (a minute
// of 640×360 is cheap to record).
struct FlashScreen {
  FlashScreen() : painter(xvfb.name()) { painter.fill(0x000000); }
  bool ok() const { return xvfb.running() && painter.ok(); }

  testing::PrivateXvfb xvfb{640, 360};
  road::ScreenPainter painter;
};

struct FlashPair {
  double clicked = 0;  // file time at which the click played
  double drawn = 0;  // file time at which the screen turned white
  double seen = -1;  // time of the first white picture
  double heard = -1;  // time of the click's first sample
  // How far the sound comes before the picture, in milliseconds.
  double audio_early_ms() const { return (seen - heard) * 1000; }
  // The same, the painter's own lateness behind the click taken out: what
  // the recorder's stamps alone make of the pair.
  double stamped_early_ms() const { return ((seen - drawn) - (heard - clicked)) * 1000; }
};

// Finds each flash and its click in the file.
// Each is looked for from half a second before it, but not before the end of
// the previous one (white for 200 ms), so that flashes half a second apart
// are not matched with the one before.
std::vector<FlashPair> find_flashes(const readback::Mp4File& file, const std::vector<Flash>& flashes) {
  const auto& times = file.video.frame_times;
  const auto& colours = file.video.probe_colours;
  std::vector<FlashPair> pairs;
  for (size_t k = 0; k < flashes.size(); ++k) {
    const double flash = flashes[k].drawn;
    FlashPair pair{flashes[k].clicked, flash};
    const double from = k ? std::max(flash - 0.5, flashes[k - 1].drawn + 0.3) : flash - 0.5;
    for (size_t i = 0; i < times.size(); ++i) {
      if (times[i] > from && colours[i].y > 128) {
        pair.seen = times[i];
        break;
      }
    }
    pair.heard = first_click_after(file.audio, std::min(from, pair.clicked - 0.2));
    std::printf(
        "flash drawn at %.3f s (click at %.3f s): picture at %.3f s, click at %.3f s, sound early by %+.1f ms, "
        "by the stamps %+.1f ms\n",
        flash, pair.clicked, pair.seen, pair.heard, pair.audio_early_ms(), pair.stamped_early_ms());
    pairs.push_back(pair);
  }
  return pairs;
}

// Median of stamped_early_ms over the pairs drawn in [from, to) seconds.
double median_early_ms(const std::vector<FlashPair>& pairs, double from, double to) {
  std::vector<double> values;
  for (const FlashPair& p : pairs) {
    if (p.drawn >= from && p.drawn < to && p.seen >= 0 && p.heard >= 0) values.push_back(p.stamped_early_ms());
  }
  return median_of(values);
}

class RecordingRoadSync : public ::testing::TestWithParam<uint32_t> {};

// A flash on the screen and a click in the system sound at the same instant,
// at the start and then every two seconds for a minute, at both frame
// rates, the flashes spread over the phases of a frame. Each pair lies
// within 40 ms (a frame and 10 ms at 30 fps), the picture of a flash half a
// frame after the instant it was drawn and its click at that instant, both
// within a quarter frame.
TEST_P(RecordingRoadSync, AFlashAndAClickAtTheSameInstantStayTogetherForAMinute) {
  const uint32_t fps = GetParam();
  FlashScreen screen;
  ASSERT_TRUE(screen.ok());
  road::ScreenPainter& painter = screen.painter;
  fakes::TempDir dir;
  road::RoadEngine engine(screen.xvfb.name());
  store_flag(engine.state().mic_muted, true);
  ClickTrack clicks;
  road::SoundPlayer player(clicks.generator());
  std::this_thread::sleep_for(300ms);

  auto path = engine.start(args_for(dir, fps));
  ASSERT_TRUE(path.ok()) << path.error();
  const nanoseconds start = engine.wait_for_start_instant();
  std::vector<Flash> drawn;
  for (int n = 0; n <= 30; ++n) {
    drawn.push_back(
        flash_and_click(painter, clicks, start, start + 1s + std::chrono::seconds(2 * n) + spread_in_frame(n, fps)));
  }
  sleep_until_steady(start + 62s);
  engine.stop();
  ASSERT_EQ(player.error(), "");

  readback::Mp4File file = readback::read_mp4(*path);
  ASSERT_EQ(file.error, "");
  const std::vector<FlashPair> pairs = find_flashes(file, drawn);
  const double frame_ms = 1000.0 / fps;
  // A flash drawn just after a grab waits a whole frame for the next one:
  // at 30 fps a 40 ms bound would leave the sound 7 ms.
  const double pair_bound = std::max(0.040, frame_ms / 1000 + 0.010);
  std::vector<double> early;
  for (const FlashPair& p : pairs) {
    ASSERT_GE(p.seen, 0) << "flash at " << p.drawn;
    ASSERT_GE(p.heard, 0) << "click at " << p.drawn;
    EXPECT_NEAR(p.heard, p.seen, pair_bound) << "flash at " << p.drawn;
    early.push_back(p.audio_early_ms());
  }
  std::vector<double> lag, late;
  for (const FlashPair& p : pairs) {
    lag.push_back((p.seen - p.drawn) * 1000);
    late.push_back((p.heard - p.clicked) * 1000);
  }
  std::printf(
      "%u fps: picture %.1f ms after the flash, sound %.1f ms after the click, sound early by %.1f ms "
      "(medians; ideal %.1f ms)\n",
      fps, median_of(lag), median_of(late), median_of(early), frame_ms / 2);
  // The click is in the file at the instant it was played, within a quarter
  // frame: each device block is stamped by when it was captured. Stamped by
  // the mixing cycle, with the system sound's lag behind the microphone
  // measured by the backlog alone, it lay up to 17 ms late after a minute.
  EXPECT_NEAR(median_of(late), 0, frame_ms / 4);
  // The picture of a flash is the first one grabbed after it: half a frame
  // later on average. Stamped by the slot of its grab instant on a grid that
  // starts on a grab, it lies within a quarter frame of that; stamped by the
  // tick that wrote it, it lay one to one and a half frames later still.
  EXPECT_NEAR(median_of(lag), frame_ms / 2, frame_ms / 4);
}

INSTANTIATE_TEST_SUITE_P(Rates, RecordingRoadSync, ::testing::Values(30u, 60u),
                         [](const auto& info) { return std::to_string(info.param) + "fps"; });


// The whole recorder stopped for 5 s (SIGSTOP, then SIGCONT) in the middle of
// a recording, with every core busy: the sound server keeps what the
// stopped recorder did not read and hands it over at once, every clock
// jumps, and afterwards picture and sound are as close as before the
// stall (the medians of the flashes, two a second, before the stall and in
// the last 10 s, each without the painter's lateness behind its click: with
// every core busy the painter draws up to tens of milliseconds late, which
// is the test's own scheduling, not the recorder's stamps). The recorder runs in a child process, so that the test's painter
// and player go on meanwhile. Three runs: the fault showed in one of three.
TEST(RecordingRoad, AStallOfTheWholeRecorderUnderLoadLeavesPictureAndSoundAsCloseAsBefore) {
  constexpr uint32_t kFps = 30;
  constexpr nanoseconds kStallAt = 7500ms, kStallFor = 5s, kStopAt = 25s;
  FlashScreen screen;
  ASSERT_TRUE(screen.ok());
  road::ScreenPainter& painter = screen.painter;
  fakes::TempDir dir;

  // Forked while this process has no other thread.
  road::RecorderProcess recorder(screen.xvfb.name(), args_for(dir, kFps), true);
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(recorder.start(), "");
    const nanoseconds start = recorder.start_instant();
    std::vector<Flash> drawn;
    {
      ClickTrack clicks;
      road::SoundPlayer player(clicks.generator());
      sync::BusyCores load;
      bool stalled = false, resumed = false;
      for (int n = 0; n < 48; ++n) {
        const nanoseconds at = start + 1s + 500ms * n + spread_in_frame(n, kFps);
        if (!stalled && at > start + kStallAt) {
          sleep_until_steady(start + kStallAt);
          recorder.pause();
          stalled = true;
        }
        if (!resumed && at > start + kStallAt + kStallFor) {
          sleep_until_steady(start + kStallAt + kStallFor);
          recorder.resume();
          resumed = true;
        }
        // No flash in the stall nor in the second after it.
        if (at > start + kStallAt - 500ms && at < start + kStallAt + kStallFor + 1s) continue;
        drawn.push_back(flash_and_click(painter, clicks, start, at));
      }
      sleep_until_steady(start + kStopAt);
      ASSERT_EQ(player.error(), "");
    }
    ASSERT_EQ(recorder.stop(), "");

    readback::Mp4File file = readback::read_mp4(recorder.path());
    ASSERT_EQ(file.error, "");
    const std::vector<FlashPair> pairs = find_flashes(file, drawn);
    for (const FlashPair& p : pairs) {
      ASSERT_GE(p.seen, 0) << "run " << run << ", flash at " << p.drawn;
      ASSERT_GE(p.heard, 0) << "run " << run << ", click at " << p.drawn;
    }
    const double stop = seconds(kStopAt);
    const double before = median_early_ms(pairs, 0, seconds(kStallAt));
    const double after = median_early_ms(pairs, stop - 10, stop);
    std::printf("run %d: sound early by %.1f ms before the stall, %.1f ms in the last 10 s; video %.3f s, "
                "audio %.3f s\n",
                run, before, after, file.video.duration, file.audio.duration);
    EXPECT_NEAR(after, before, 15) << "run " << run;
    EXPECT_NEAR(file.video.duration, stop, 0.3) << "run " << run;
    EXPECT_NEAR(file.audio.duration, file.video.duration, 0.1) << "run " << run;
  }
}

struct SetUpFailureCase {
  std::string name;
  // Spoils the checked and created folder before the sink opens.
  void (*spoil)(const std::filesystem::path& folder);
  std::string error;
};

class RecordingRoadSetUpFailure : public ::testing::TestWithParam<SetUpFailureCase> {};

TEST_P(RecordingRoadSetUpFailure, IsReportedAsRecordingErrorAndTheNextStartWorks) {
  fakes::TempDir dir;
  const std::filesystem::path folder = dir.file("videos");
  testing::CapturedLines diagnostics;
  road::ScreenPainter painter;
  road::RoadEngine engine;
  engine.before_open_sink = [spoil = GetParam().spoil](const std::filesystem::path& file) {
    spoil(file.parent_path());
  };
  StartRecordingArgs args = args_for(dir, 30);
  args.save_dir = folder.string();
  auto first = engine.start(args);
  ASSERT_TRUE(first.ok()) << first.error();

  const std::vector<EmittedEvent> events = engine.events().wait_for_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "recording-error");
  EXPECT_EQ(events[0].payload, json(GetParam().error));
  EXPECT_TRUE(diagnostics.has("WMF recording error: " + GetParam().error)) << diagnostics.text();

  // No stop in between: the failed recording does not count as running.
  engine.before_open_sink = nullptr;
  std::filesystem::remove_all(folder);
  auto second = engine.start(args);
  ASSERT_TRUE(second.ok()) << second.error();
  const nanoseconds start = engine.wait_for_start_instant();
  sleep_until_steady(start + 1s);
  engine.stop();
  readback::Mp4File file = readback::read_mp4(*second);
  ASSERT_EQ(file.error, "");
  EXPECT_GT(file.video.decoded_frames, 0);
  EXPECT_NEAR(file.video.duration, 1.0, 0.2);
  EXPECT_FALSE(file.audio.left.empty());
  EXPECT_EQ(engine.events().events().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, RecordingRoadSetUpFailure,
    ::testing::Values(
        SetUpFailureCase{
            "FolderRemoved", [](const std::filesystem::path& f) { std::filesystem::remove_all(f); },
            "SinkWriter: Error { code: HRESULT(0xFFFFFFFE), message: \"No such file or directory\" }"},
        SetUpFailureCase{"FolderReplacedByAFile",
                         [](const std::filesystem::path& f) {
                           std::filesystem::remove_all(f);
                           std::FILE* file = std::fopen(f.c_str(), "w");
                           if (file) std::fclose(file);
                         },
                         "SinkWriter: Error { code: HRESULT(0xFFFFFFEC), message: \"Not a directory\" }"}),
    [](const auto& info) { return info.param.name; });

// SIGTERM reaches a handler that only writes to a pipe; a watcher thread
// then stops the recording the way the program's quit path does.
int terminate_pipe[2] = {-1, -1};
void on_terminate(int) {
  const char byte = 1;
  ssize_t ignored = ::write(terminate_pipe[1], &byte, 1);
  (void)ignored;
}

TEST(RecordingRoad, SigtermDuringARecordingLeavesACompletePlayableFile) {
  fakes::TempDir dir;
  road::ScreenPainter painter;
  ASSERT_TRUE(painter.ok());
  painter.fill(kColours[1]);
  road::RoadEngine engine;
  // The microphone's tone would share the windows the system tone is looked for in.
  store_flag(engine.state().mic_muted, true);
  road::SoundPlayer player(steady_tone(kSysFrequency, kSysAmplitude));
  ASSERT_EQ(::pipe(terminate_pipe), 0);
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = on_terminate;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &action, &previous), 0);
  std::thread watcher([&] {
    char byte = 0;
    if (::read(terminate_pipe[0], &byte, 1) == 1) engine.stop();
  });

  auto path = engine.start(args_for(dir, 30));
  ASSERT_TRUE(path.ok()) << path.error();
  const nanoseconds start = engine.wait_for_start_instant();
  sleep_until_steady(start + 2s);
  ::kill(::getpid(), SIGTERM);
  watcher.join();
  ::sigaction(SIGTERM, &previous, nullptr);
  ::close(terminate_pipe[0]);
  ::close(terminate_pipe[1]);

  // stop_recording returned: the file is complete now, with both tracks
  // running to the stop.
  readback::Mp4File file = readback::read_mp4(*path);
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.video_streams, 1);
  EXPECT_EQ(file.audio_streams, 1);
  EXPECT_NEAR(file.video.duration, 2.0, 0.2);
  EXPECT_NEAR(file.audio.duration, file.video.duration, 0.1);
  EXPECT_GT(file.video.decoded_frames, 0);
  ASSERT_FALSE(file.video.probe_colours.empty());
  EXPECT_EQ(colour_index(file.video.probe_colours.back()), 1);
  EXPECT_GT(readback::tone_window_fraction(file.audio.left, 48000 / 2, file.audio.left.size(), kSysFrequency),
            0.8);
}

}  // namespace
}  // namespace vostrel
