#pragma once

// The whole recording engine as the program assembles it (X11 capture,
// PulseAudio devices, FFmpeg sink, system clock), driven through the
// recording commands, plus the test's own screen painter and system-sound
// player that give the recording something known to record.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pulse/pulseaudio.h>
#include <sys/types.h>

#include "fakes/fake_event_emitter.h"
#include "fakes/fake_known_folders.h"
#include "platform/audio_host.h"
#include "platform/linux/x11/displays_x11.h"
#include "recorder/recording_commands.h"
#include "state/recording_state.h"

namespace vostrel::road {

// Steady-clock time, the time base of the engine's start instant.
std::chrono::nanoseconds steady_now();

// Engine on the X display `display_name` (absent: $DISPLAY).
class RoadEngine {
 public:
  explicit RoadEngine(std::optional<std::string> display_name = std::nullopt);
  ~RoadEngine();  // stops a recording still running

  Result<std::string> start(const StartRecordingArgs& args);
  void stop();

  // The start instant of the recording last started, once its mixer runs.
  std::chrono::nanoseconds wait_for_start_instant();

  RecordingState& state() { return state_; }
  const RecorderEnv& env() const { return *env_; }
  FakeEventEmitter& events() { return *emitter_; }

  // Runs on the recording thread just before the media sink opens its file,
  // after start_recording has checked and created the folder.
  std::function<void(const std::filesystem::path&)> before_open_sink;

 private:
  std::shared_ptr<X11Displays> displays_;
  FakeKnownFolders known_folders_;
  std::unique_ptr<AudioHost> audio_host_;
  RecordingState state_;
  std::shared_ptr<FakeEventEmitter> emitter_ = std::make_shared<FakeEventEmitter>();
  std::mutex start_mutex_;
  std::condition_variable start_seen_;
  std::optional<std::chrono::nanoseconds> start_instant_;
  std::unique_ptr<RecorderEnv> env_;
};

// A RoadEngine in a child process of its own, so that a test can stop the
// whole recorder (SIGSTOP, as a suspend or a machine swapping hard does)
// while its own screen painter and sound player go on. Made before the
// test process has any other thread or has used the sound server: the
// child is forked, not executed afresh, and the sound library refuses to
// work in a child forked after it was used.
class RecorderProcess {
 public:
  // Forks; the child records with `args` (the microphone muted when
  // `mic_muted`) on the X display `display_name` whenever it is told to.
  RecorderProcess(std::optional<std::string> display_name, const StartRecordingArgs& args, bool mic_muted);
  ~RecorderProcess();  // ends the child, a recording still running too
  RecorderProcess(const RecorderProcess&) = delete;
  RecorderProcess& operator=(const RecorderProcess&) = delete;

  // Starts a recording; empty once it runs (start_instant and path tell
  // which), else what went wrong.
  std::string start();
  std::chrono::nanoseconds start_instant() const { return start_; }
  const std::string& path() const { return path_; }

  void pause();   // SIGSTOP to the whole child
  void resume();  // SIGCONT
  // Stops the recording and waits until its file is finalized; empty when
  // that went well, else what went wrong.
  std::string stop();

 private:
  pid_t pid_ = -1;
  int commands_ = -1;  // to the child: 's' start, 'x' stop
  int reports_ = -1;   // from the child: one line per command
  std::chrono::nanoseconds start_{0};
  std::string path_;
};

// An override-redirect window over the whole screen, filled with one colour
// at a time.
class ScreenPainter {
 public:
  explicit ScreenPainter(std::optional<std::string> display_name = std::nullopt);
  ~ScreenPainter();
  ScreenPainter(const ScreenPainter&) = delete;
  ScreenPainter& operator=(const ScreenPainter&) = delete;

  bool ok() const { return display_ != nullptr; }
  // Fills the screen with 0xRRGGBB; returns once the server has drawn it.
  void fill(uint32_t rgb);

 private:
  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
};

// A low-latency playback stream into the default sink. The generator gives
// the sample (mono, mixed to both channels) for the steady-clock instant at
// which that sample will be heard.
class SoundPlayer {
 public:
  using Generator = std::function<float(std::chrono::nanoseconds heard_at)>;
  // `realtime`: its thread asks for real-time scheduling (where the system
  // grants it), so that a test that loads every core still plays on time.
  explicit SoundPlayer(Generator generator, bool realtime = false);
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  std::string error() const;  // empty while it plays

 private:
  void run();
  Generator generator_;
  bool realtime_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string error_;
  std::thread thread_;
};

// Asks for real-time scheduling for the calling thread, where the system
// grants it (a test's own player or writer under a load of every core).
void ask_for_realtime();

// Stops a test's own libpulse client, then lets go of its stream, context
// and loop (any of them null).
void free_pulse_client(pa_threaded_mainloop* loop, pa_context* context, pa_stream* stream);

// Mean amplitude of the microphone source `source` measured directly.
std::optional<double> source_tone_amplitude(const std::string& source, double frequency);

// Amplitude of the sine at `frequency` in samples [begin, end) (Goertzel).
double tone_amplitude(const std::vector<float>& samples, size_t begin, size_t end, double frequency,
                      double sample_rate = 48000);

}  // namespace vostrel::road
