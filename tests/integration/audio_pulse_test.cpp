// The audio host against the private PulseAudio server that scripts/test
// starts: a null sink "Test Speakers" at 44100 Hz, a null sink "Mic Feed" and
// a source "Test Microphone" at 44100 Hz, mono, carrying a 440 Hz tone. Tests that change the server put it
// back as they found it.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/captured_lines.h"
#include "platform/linux/pulse/audio_host_pulse.h"
#include "recorder/audio_queries.h"
#include "recorder/audio_streams.h"
#include "recorder/audio_threads.h"

namespace vostrel {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLines;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Waits for a condition; the limit only keeps a broken build from hanging.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Stereo frames gathered from a queue.
struct Collected {
  std::vector<float> left;
  std::vector<float> right;
  bool interleaved_pairs = true;

  void take(AudioBlockReceiver& rx) {
    for (auto& block : rx.drain()) {
      const std::vector<float>& samples = block.samples;
      if (samples.size() % 2 != 0) interleaved_pairs = false;
      for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        left.push_back(samples[i]);
        right.push_back(samples[i + 1]);
      }
    }
  }
  // Rising zero crossings per second at 48000 frames per second, skipping
  // the first 100 ms (stream start).
  double frequency() const {
    const size_t skip = std::min<size_t>(4800, left.size());
    size_t crossings = 0;
    for (size_t i = skip + 1; i < left.size(); ++i) {
      if (left[i - 1] < 0.0f && left[i] >= 0.0f) ++crossings;
    }
    const double seconds = static_cast<double>(left.size() - skip) / AUDIO_SAMPLE_RATE;
    return seconds > 0 ? crossings / seconds : 0.0;
  }
  float peak() const {
    float peak = 0.0f;
    for (float s : left) peak = std::max(peak, std::abs(s));
    return peak;
  }
};

class PulseHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the private PulseAudio server of scripts/test";
    host_ = make_pulse_audio_host();
    auto [tx, rx] = make_bounded_queue<AudioBlock>(CHUNK_QUEUE_CAPACITY);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // Gathers frames until `frames` have arrived.
  Collected collect(size_t frames) {
    Collected collected;
    EXPECT_TRUE(eventually([&] {
      collected.take(rx_);
      return collected.left.size() >= frames;
    }));
    return collected;
  }

  std::unique_ptr<AudioHost> host_;
  AudioBlockSender tx_;
  AudioBlockReceiver rx_;
};

TEST_F(PulseHost, EnumeratesDescribedDevicesWithoutMonitors) {
  auto inputs = host_->input_devices();
  ASSERT_TRUE(inputs) << inputs.error();
  ASSERT_EQ(inputs->size(), 1u);
  EXPECT_EQ(inputs->at(0).id, "test_mic");
  EXPECT_EQ(inputs->at(0).name, "Test Microphone");

  EXPECT_EQ(get_microphones(*host_), (std::vector<std::string>{"Test Microphone"}));
  // "Mic Feed" is the sink the test microphone's tone is played into.
  EXPECT_EQ(get_output_devices(*host_), (std::vector<std::string>{"Test Speakers", "Mic Feed"}));
  EXPECT_EQ(dump_json(serialize_audio_device_status(check_audio_devices(*host_))),
            R"({"has_mic":true,"has_speakers":true})");

  auto mic = host_->default_input_device();
  ASSERT_TRUE(mic);
  auto config = host_->default_input_config(*mic);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->channels, 1);
  EXPECT_EQ(config->sample_rate, 44100u);
}

TEST_F(PulseHost, MonoMicrophoneReachesTheQueueAsStereoWithItsFrequency) {
  MicStream mic = open_mic_stream(*host_, tx_, make_flag(false), "Test Microphone");
  ASSERT_TRUE(mic.live());
  Collected got = collect(AUDIO_SAMPLE_RATE / 2);
  mic.stream->close();

  EXPECT_TRUE(got.interleaved_pairs);
  EXPECT_EQ(got.left, got.right);  // mono doubled into both channels
  EXPECT_GT(got.peak(), 0.05f);
  std::cout << "microphone: " << got.frequency() << " Hz at 48000 frames/s\n";
  EXPECT_NEAR(got.frequency(), 440.0, 440.0 * 0.02);
}

TEST_F(PulseHost, ToneIntoTheSinkComesBackThroughTheLoopback) {
  LoopbackStream loopback = open_loopback_stream(*host_, tx_, make_flag(false), std::nullopt);
  ASSERT_TRUE(loopback.stream);
  EXPECT_EQ(loopback.used_name, "Test Speakers");
  ASSERT_TRUE(loopback.stream->play());

  auto sink = host_->default_output_device();
  ASSERT_TRUE(sink);
  double phase = 0.0;
  auto tone = host_->build_output_stream(
      *sink, {2, 44100},
      [&phase](std::span<float> out) {
        for (size_t i = 0; i + 1 < out.size(); i += 2) {
          out[i] = out[i + 1] = static_cast<float>(0.5 * std::sin(phase));
          phase += 2.0 * std::numbers::pi * 1000.0 / 44100.0;
        }
      },
      nullptr);
  ASSERT_TRUE(tone) << tone.error();
  ASSERT_TRUE(tone.value()->play());

  // Silence comes first; wait until the tone is there, then measure it.
  Collected got;
  EXPECT_TRUE(eventually([&] {
    got.take(rx_);
    if (got.peak() < 0.2f) got = Collected{};
    return got.left.size() >= AUDIO_SAMPLE_RATE / 2;
  }));
  tone.value()->close();
  loopback.stream->close();
  EXPECT_GT(got.peak(), 0.4f);
  std::cout << "loopback: " << got.frequency() << " Hz, peak " << got.peak() << "\n";
  EXPECT_NEAR(got.frequency(), 1000.0, 1000.0 * 0.02);
}

// Loads a module for the test's lifetime and unloads it afterwards.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& arguments) {
    const std::string out = run("pactl load-module " + arguments);
    index_ = std::atoi(out.c_str());
  }
  ~LoadedModule() { unload(); }
  bool loaded() const { return index_ > 0; }
  void unload() {
    if (index_ > 0) run("pactl unload-module " + std::to_string(index_));
    index_ = -1;
  }

 private:
  int index_ = -1;
};

// The server's index of a source, as text.
std::string source_index(const std::string& name) {
  const std::string out = run("pactl list short sources | grep -P '\\t" + name + "\\t' | cut -f1");
  return out.substr(0, out.find('\n'));
}

// Whether some record stream reads that source.
bool recorded(const std::string& index) {
  return run("pactl list source-outputs").find("Source: " + index + "\n") != std::string::npos;
}

// Each buffer tells when its newest sample was captured, on the steady
// clock: close to when it arrived (the microphone a little before, the
// loopback of a sink that renders ahead a little after), and advancing with
// the audio itself, buffer by buffer, so the mixer can stamp it by that.
TEST_F(PulseHost, BuffersTellWhenTheirAudioWasCaptured) {
  for (const AudioDeviceKind kind : {AudioDeviceKind::input, AudioDeviceKind::output}) {
    auto device =
        kind == AudioDeviceKind::input ? host_->default_input_device() : host_->default_output_device();
    ASSERT_TRUE(device);
    auto config = kind == AudioDeviceKind::input ? host_->default_input_config(*device)
                                                 : host_->default_output_config(*device);
    ASSERT_TRUE(config) << config.error();
    struct Buffer {
      std::chrono::nanoseconds arrived;
      CaptureInstant captured_at;
      size_t frames;
    };
    std::mutex mutex;
    std::vector<Buffer> buffers;
    const size_t channels = config->channels;
    auto stream = host_->build_input_stream(
        *device, *config,
        [&](std::span<const float> samples, CaptureInstant captured_at) {
          std::lock_guard lock(mutex);
          buffers.push_back(
              {std::chrono::steady_clock::now().time_since_epoch(), captured_at, samples.size() / channels});
        },
        nullptr);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(stream.value()->play());
    std::this_thread::sleep_for(1500ms);
    stream.value()->close();

    std::lock_guard lock(mutex);
    // From half a second on (the server's timing settles), every buffer.
    const auto from = buffers.front().arrived + 500ms;
    size_t checked = 0;
    std::optional<std::chrono::nanoseconds> first_at;
    double frames_since_first = 0;
    std::vector<double> after_arrival;  // captured_at − arrival, in ms
    for (const Buffer& b : buffers) {
      if (b.arrived < from) continue;
      ASSERT_TRUE(b.captured_at) << "kind " << int(kind);
      EXPECT_LT(std::chrono::abs(*b.captured_at - b.arrived), 50ms) << "kind " << int(kind);
      after_arrival.push_back(std::chrono::duration<double, std::milli>(*b.captured_at - b.arrived).count());
      if (!first_at) {
        first_at = b.captured_at;
      } else {
        frames_since_first += double(b.frames);
      }
      ++checked;
    }
    ASSERT_GT(checked, 50u);
    // The server's estimate wanders by a few ms as its timing is updated;
    // over a second the instants still advance by the audio's length.
    const double stamped =
        std::chrono::duration<double>(buffers.back().captured_at.value() - *first_at).count();
    EXPECT_NEAR(stamped, frames_since_first / config->sample_rate, 0.015) << "kind " << int(kind);
    // A sink renders ahead of playing, so its monitor hands the audio over
    // before it is heard: the loopback's instants lie after the arrivals.
    std::sort(after_arrival.begin(), after_arrival.end());
    std::cout << (kind == AudioDeviceKind::input ? "microphone" : "loopback") << ": instants advance "
              << stamped << " s over " << frames_since_first / config->sample_rate << " s of audio, median "
              << after_arrival[after_arrival.size() / 2] << " ms after arrival\n";
    if (kind == AudioDeviceKind::output) {
      EXPECT_GT(after_arrival[after_arrival.size() / 2], 0.0);
    }
  }
}

TEST_F(PulseHost, LoopbackFollowsTheDefaultSinkAndOutlivesItsRemoval) {
  LoadedModule second(
      "module-null-sink sink_name=test_second rate=48000 sink_properties=device.description=Second_Speakers");
  ASSERT_TRUE(second.loaded());
  struct RestoreDefault {
    ~RestoreDefault() { run("pactl set-default-sink test_speakers"); }
  } restore;
  const std::string first_monitor = source_index("test_speakers.monitor");
  const std::string second_monitor = source_index("test_second.monitor");
  ASSERT_FALSE(first_monitor.empty());
  ASSERT_FALSE(second_monitor.empty());

  CapturedLines lines;
  SharedFlag stop = make_flag();
  std::thread thread(sys_audio_thread_main,
                     SysAudioThreadArgs{tx_, make_flag(), make_name(), stop, make_flag()}, std::ref(*host_),
                     std::ref(system_clock()));
  const bool opened = eventually([&] { return recorded(first_monitor); });

  const auto switched_at = std::chrono::steady_clock::now();
  run("pactl set-default-sink test_second");
  const bool followed = eventually([&] { return recorded(second_monitor); });
  std::cout << "new default sink followed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     switched_at)
                   .count()
            << " ms\n";

  // Its sink gone, the loopback reports it and is reopened at once, on the
  // server's new default.
  second.unload();
  std::string fallback;
  const bool back = eventually([&] {
    fallback = run("pactl get-default-sink");
    fallback = fallback.substr(0, fallback.find('\n'));
    return fallback != "test_second" && recorded(source_index(fallback + ".monitor"));
  });
  store_flag(stop, true);
  thread.join();
  EXPECT_TRUE(opened);
  EXPECT_TRUE(followed);
  EXPECT_TRUE(back);

  const auto got = lines.lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "OS Default Device changed! Auto-swapping loopback...");
  EXPECT_EQ(got[1], "Sys Audio hot-swap → None");
  EXPECT_EQ(got[2].rfind("Desktop loopback error: ", 0), 0u) << got[2];
  EXPECT_EQ(got[3], "Sys Audio hot-swap → None");
  std::cout << "line written: " << got[2] << "\n";
}

TEST_F(PulseHost, UnloadingTheMicrophoneGivesTheErrorLineAndEndsMicActive) {
  const std::string modules = run("pactl list short modules");
  const size_t at = modules.find("source_name=test_mic");
  ASSERT_NE(at, std::string::npos);
  const size_t line_start = modules.rfind('\n', at) + 1;
  const std::string line = modules.substr(line_start, modules.find('\n', at) - line_start);
  const std::string index = line.substr(0, line.find('\t'));
  const std::string name =
      line.substr(line.find('\t') + 1, line.find('\t', line.find('\t') + 1) - line.find('\t') - 1);
  const std::string arguments = line.substr(line.find('\t', line.find('\t') + 1) + 1);

  // Puts the microphone back however the test ends.
  struct Reload {
    const std::string& name;
    const std::string& arguments;
    ~Reload() {
      if (run("pactl list short sources").find("test_mic\t") != std::string::npos) return;
      run("pactl load-module " + name + " " + shell_quoted(arguments));
      run("pactl set-default-source test_mic");
    }
  } reload{name, arguments};

  CapturedLines lines;
  SharedFlag mic_active = make_flag();
  SharedFlag stop = make_flag();
  std::thread thread(mic_thread_main,
                     MicThreadArgs{tx_, make_flag(), make_name(), mic_active, stop, make_flag()},
                     std::ref(*host_), std::ref(system_clock()));
  const bool opened = eventually([&] { return load_flag(mic_active); });
  run("pactl unload-module " + index);
  const bool ended = eventually([&] { return !load_flag(mic_active); });
  store_flag(stop, true);
  thread.join();
  EXPECT_TRUE(opened);
  EXPECT_TRUE(ended);

  // The stream that ended is reopened at once, and no microphone is left.
  auto got = lines.lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rfind("Mic stream error: ", 0), 0u) << got[0];
  EXPECT_EQ(got[1], "Mic hot-swap → None");
  EXPECT_EQ(got[2], "Mic hot-swap: no device found, continuing with desktop audio only");
  std::cout << "line written: " << got[0] << "\n";
}

TEST_F(PulseHost, MonitorAsDefaultSourceMeansNoMicrophone) {
  struct RestoreDefault {
    ~RestoreDefault() { run("pactl set-default-source test_mic"); }
  } restore;
  run("pactl set-default-source test_speakers.monitor");
  EXPECT_FALSE(check_audio_devices(*host_).has_mic);
  EXPECT_FALSE(open_mic_stream(*host_, tx_, make_flag(), std::nullopt).stream);
  // Its name is no microphone either: the choice falls back to the (absent) default.
  EXPECT_FALSE(open_mic_stream(*host_, tx_, make_flag(), "Monitor of Test Speakers").stream);
}

TEST_F(PulseHost, MicrophoneMovedToAnotherRealSourceKeepsRecording) {
  LoadedModule spare(
      "module-sine-source source_name=test_spare rate=48000 frequency=1000 "
      "source_properties=device.description=Spare_Microphone");
  ASSERT_TRUE(spare.loaded());
  CapturedLines lines;
  MicStream mic = open_mic_stream(*host_, tx_, make_flag(false), "Spare_Microphone");
  ASSERT_TRUE(mic.live());
  collect(AUDIO_SAMPLE_RATE / 10);

  // Unloading its source makes the server move the stream to test_mic.
  spare.unload();
  (void)rx_.drain();
  Collected after = collect(AUDIO_SAMPLE_RATE / 2);
  mic.stream->close();
  EXPECT_TRUE(mic.live());
  EXPECT_TRUE(lines.lines().empty());
  // The stream keeps its 48000 Hz format; the server converts test_mic's 44100 Hz.
  EXPECT_NEAR(after.frequency(), 440.0, 440.0 * 0.02);
}

TEST_F(PulseHost, KeepaliveIsASinkInputWhileItLives) {
  const auto sink_inputs = [] { return run("pactl list short sink-inputs"); };
  const std::string before = sink_inputs();
  auto keepalive = open_keepalive_stream(*host_);
  ASSERT_TRUE(keepalive);
  EXPECT_NE(sink_inputs(), before);
  EXPECT_NE(run("pactl list sink-inputs").find("Keep-alive"), std::string::npos);
  keepalive.reset();
  EXPECT_TRUE(eventually([&] { return sink_inputs() == before; }));
}

// Points the client library elsewhere for one test.
class OtherServer {
 public:
  explicit OtherServer(const std::string& address) : saved_(std::getenv("PULSE_SERVER")) {
    setenv("PULSE_SERVER", address.c_str(), 1);
  }
  ~OtherServer() { setenv("PULSE_SERVER", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// Every query and open answers "nothing" rather than hanging; returns the
// milliseconds the page's start-up queries took.
long expect_nothing_from(AudioHost& host, AudioBlockSender& tx) {
  auto answers = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    const auto status = check_audio_devices(host);
    EXPECT_FALSE(status.has_mic);
    EXPECT_FALSE(status.has_speakers);
    EXPECT_TRUE(get_microphones(host).empty());
    EXPECT_TRUE(get_output_devices(host).empty());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(open_mic_stream(host, tx, make_flag(), std::nullopt).stream);
    EXPECT_FALSE(open_loopback_stream(host, tx, make_flag(), std::nullopt).stream);
    EXPECT_EQ(open_keepalive_stream(host), nullptr);
    return std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  });
  EXPECT_EQ(answers.wait_for(20s), std::future_status::ready) << "the host hangs";
  return answers.get();
}

TEST_F(PulseHost, MissingServerGivesEmptyAnswers) {
  OtherServer missing("unix:/nonexistent/vostrel/native");
  auto host = make_pulse_audio_host();
  std::cout << "missing server: start-up queries took " << expect_nothing_from(*host, tx_) << " ms\n";
}

TEST_F(PulseHost, ServerThatDoesNotAnswerGivesEmptyAnswers) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("vostrel-mute-server-" + std::to_string(getpid()));
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 16), 0);  // accepts connections into the backlog, never answers
  {
    OtherServer mute("unix:" + path.string());
    auto host = make_pulse_audio_host();
    std::cout << "silent server: start-up queries took " << expect_nothing_from(*host, tx_) << " ms\n";
  }
  close(fd);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vostrel
