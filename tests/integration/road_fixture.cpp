/*
 * Assembles the program's own recording engine for integration tests, along with the pictures and
 * sounds it records. RoadEngine wires X11 capture, PulseAudio threads, an FFmpeg sink and the
 * system clock into a RecorderEnv. Its mixer hook publishes each recording's start instant under
 * start_mutex_, which wait_for_start_instant blocks on. RecorderProcess forks a child that owns a
 * RoadEngine and drives it over two pipes: one command byte in, one report line out. ScreenPainter
 * and SoundPlayer produce known colours and tones, with SoundPlayer timing every sample by
 * HeardClock's estimate of when stream byte 0 was heard, and tone_amplitude measures a tone by the
 * Goertzel recurrence.
 */
#include "integration/road_fixture.h"

#include <pthread.h>
#include <sched.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/clock.h"
#include "platform/linux/ffmpeg/media_sink_ffmpeg.h"
#include "platform/linux/frame_memory_mmap.h"
#include "platform/linux/pulse/audio_host_pulse.h"
#include "platform/linux/x11/screen_capture_x11.h"
#include "recorder/audio_threads.h"
#include "recorder/capture_start.h"
#include "recorder/mixer.h"
#include "recorder/pipeline.h"

namespace vostrel::road {

using namespace std::chrono_literals;

// SoundPlayer::run uses this as `now` for every chunk, so its instants share a base with the start
// instants the tests compare them to.
std::chrono::nanoseconds steady_now() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

// Members are built in declaration order, so displays_ and audio_host_ exist before the body binds
// audio threads and the capture starter to them.
RoadEngine::RoadEngine(std::optional<std::string> display_name)
    : displays_(std::make_shared<X11Displays>(display_name)), audio_host_(make_pulse_audio_host()) {
  // The mixer lambda below captures this reference, not a copy of the clock.
  Clock& clock = system_clock();
  X11CaptureOptions capture_options;
  capture_options.display_name = display_name;
  RecordingBackends backends{
      clock,
      [this, open = ffmpeg_media_sink_factory()](const std::filesystem::path& path) {
        // The hook, when set, runs on the recording thread before the FFmpeg factory opens the
        // file, so a test can act on the path first.
        if (before_open_sink) before_open_sink(path);
        return open(path);
      },
      bind_mic_thread(*audio_host_, clock),
      bind_sys_audio_thread(*audio_host_, clock),
      [this, &clock](MixerArgs args) {
        {
          std::lock_guard lock(start_mutex_);
          start_instant_ = args.start;
        }
        // The instant is stored before mixer_thread_main runs, so a waiter wakes as soon as the
        // mixer starts rather than when it ends; notifying after the lock is released lets the
        // waiter take the mutex at once.
        start_seen_.notify_all();
        mixer_thread_main(std::move(args), clock);
      },
      bind_keepalive_stream(*audio_host_),
      bind_capture_starter(displays_, std::make_shared<X11ScreenCapture>(capture_options)),
      frame_memory(),
  };
  // env_ refers to state_, known_folders_, *displays_ and emitter_ of this engine, so it must not
  // outlive the engine.
  env_ = std::make_unique<RecorderEnv>(RecorderEnv{state_, known_folders_, *displays_, clock, emitter_,
                                                   make_run_recording(std::move(backends))});
}

RoadEngine::~RoadEngine() {
  // Runs before any member is destroyed, so a recording whose threads still reach this engine
  // through the backend lambdas is stopped while they are valid.
  stop();
}

Result<std::string> RoadEngine::start(const StartRecordingArgs& args) {
  {
    std::lock_guard lock(start_mutex_);
    // Clearing the previous instant makes wait_for_start_instant block until this recording's
    // mixer reports, instead of returning the last recording's value at once.
    start_instant_.reset();
  }
  return start_recording(*env_, args);
}

void RoadEngine::stop() {
  stop_recording(*env_);
}

std::chrono::nanoseconds RoadEngine::wait_for_start_instant() {
  std::unique_lock lock(start_mutex_);
  // No timeout: it returns only once a mixer has set the instant.
  start_seen_.wait(lock, [&] { return start_instant_.has_value(); });
  return *start_instant_;
}

namespace {

// Reads up to a line break; false at the end of the pipe.
bool read_line(int fd, std::string& line) {
  line.clear();
  char c = 0;
  // One byte per read so nothing after the newline is taken from the pipe; a read error and end of
  // file both end the loop with false, leaving any partial line in `line`.
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

void write_text(int fd, const std::string& text) {
  size_t written = 0;
  // A pipe write may be partial, so it loops; on an error or a zero return it gives up quietly and
  // the report is simply lost.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

// The child's whole life: a recording per 's', its stop at 'x', until the
// parent closes the pipe.
[[noreturn]] void run_recorder_process(std::optional<std::string> display_name, const StartRecordingArgs& args,
                                       bool mic_muted, int commands, int reports) {
  {
    // The engine lives in this inner scope so its destructor stops any running recording before
    // the child flushes and exits.
    RoadEngine engine(std::move(display_name));
    store_flag(engine.state().mic_muted, mic_muted);
    char command = 0;
    // Each byte is one command; bytes other than 's' and 'x' are ignored, and the loop ends when
    // the parent closes its end and read returns 0.
    while (::read(commands, &command, 1) == 1) {
      if (command == 's') {
        Result<std::string> path = engine.start(args);
        if (path.ok()) {
          // The report line is "start <nanoseconds> <path>", which RecorderProcess::start parses;
          // waiting here means the instant is known before the parent is answered.
          const std::chrono::nanoseconds start = engine.wait_for_start_instant();
          write_text(reports, "start " + std::to_string(start.count()) + " " + *path + "\n");
        } else {
          write_text(reports, "error " + path.error() + "\n");
        }
      } else if (command == 'x') {
        engine.stop();
        write_text(reports, "stopped\n");
      }
    }
  }
  // _exit skips the atexit handlers and static destructors the child inherited from the test
  // process, so stdio buffers are flushed by hand first.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

RecorderProcess::RecorderProcess(std::optional<std::string> display_name, const StartRecordingArgs& args,
                                 bool mic_muted) {
  int to_child[2], from_child[2];
  // If a pipe or the fork fails, pid_ stays at or below 0 and start and stop return "no recorder
  // process".
  if (::pipe(to_child) != 0) return;
  if (::pipe(from_child) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return;
  }
  pid_ = ::fork();
  // Only the child enters; run_recorder_process never returns, so everything after the if runs in
  // the parent. Each side closes the ends it does not use, so the child sees end of file once the
  // parent closes commands_.
  if (pid_ == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    run_recorder_process(std::move(display_name), args, mic_muted, to_child[0], from_child[1]);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  commands_ = to_child[1];
  reports_ = from_child[0];
}

RecorderProcess::~RecorderProcess() {
  // Closing alone cannot end a child left paused by pause(), so SIGCONT follows, and waitpid then
  // reaps it before reports_ is closed.
  if (commands_ >= 0) ::close(commands_);  // the child stops what runs and ends
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reports_ >= 0) ::close(reports_);
}

std::string RecorderProcess::start() {
  if (pid_ <= 0) return "no recorder process";
  if (::write(commands_, "s", 1) != 1) return "the recorder process is gone";
  std::string line;
  if (!read_line(reports_, line)) return "the recorder process ended";
  // Any report not starting with "start " is returned as the error text, for example "error
  // <text>" from the child.
  if (line.rfind("start ", 0) != 0) return line;
  const size_t space = line.find(' ', 6);
  if (space == std::string::npos) return "bad report: " + line;
  // For "start 12345 /v/a.mp4" the number runs from index 6 to the next space (12345), and
  // everything after that space, spaces included, is the path.
  start_ = std::chrono::nanoseconds(std::strtoll(line.substr(6, space - 6).c_str(), nullptr, 10));
  path_ = line.substr(space + 1);
  return "";
}

void RecorderProcess::pause() {
  // SIGSTOP cannot be caught or ignored, so every thread of the child halts, audio and capture
  // included, until resume().
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RecorderProcess::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string RecorderProcess::stop() {
  if (pid_ <= 0) return "no recorder process";
  if (::write(commands_, "x", 1) != 1) return "the recorder process is gone";
  std::string line;
  if (!read_line(reports_, line)) return "the recorder process ended";
  // Any line other than "stopped" is returned as the error.
  return line == "stopped" ? "" : line;
}

ScreenPainter::ScreenPainter(std::optional<std::string> display_name) {
  ::Display* display = XOpenDisplay(display_name ? display_name->c_str() : nullptr);
  // display_ stays null when the display cannot be opened, which ok() reports and which makes fill
  // and the destructor do nothing.
  if (!display) return;
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  // Override-redirect keeps a window manager from framing or moving the window; it covers the
  // whole default screen and starts black.
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen);
  ::Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0,
                                  static_cast<unsigned>(DisplayWidth(display, screen)),
                                  static_cast<unsigned>(DisplayHeight(display, screen)), 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
  // XSync waits until the server has handled the map, so the window is up when the constructor
  // returns.
  XSync(display, False);
  display_ = display;
  window_ = window;
}

ScreenPainter::~ScreenPainter() {
  if (!display_) return;
  auto* display = static_cast<::Display*>(display_);
  XDestroyWindow(display, window_);
  XCloseDisplay(display);
}

void ScreenPainter::fill(uint32_t rgb) {
  if (!display_) return;
  auto* display = static_cast<::Display*>(display_);
  // The test screens are 24-bit TrueColor: the pixel value is 0xRRGGBB.
  XSetWindowBackground(display, window_, rgb);
  // Clearing repaints the window with the new background, and XSync makes fill return only after
  // the server has processed both requests.
  XClearWindow(display, window_);
  XSync(display, False);
}

namespace {

constexpr uint32_t kPlayRate = 44100;  // the test sink's own rate: no resampling on the way
// 441 frames per chunk, which is 10 ms at 44100 Hz.
constexpr size_t kChunkFrames = kPlayRate / 100;

}  // namespace

void ask_for_realtime() {
  sched_param param{};
  // Priority 10 under SCHED_FIFO; the result is discarded, so without the privilege the thread
  // keeps its normal policy.
  param.sched_priority = 10;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void free_pulse_client(pa_threaded_mainloop* loop, pa_context* context, pa_stream* stream) {
  // The loop thread is stopped before the stream and context are disconnected, so no callback runs
  // while they are released; this must be called without the loop's lock held, which is why run
  // unlocks before `player` is destroyed.
  if (loop) pa_threaded_mainloop_stop(loop);
  if (stream) {
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
  if (context) {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  if (loop) pa_threaded_mainloop_free(loop);
}

SoundPlayer::SoundPlayer(Generator generator, bool realtime)
    : generator_(std::move(generator)), realtime_(realtime) {
  // The thread starts only after generator_ and realtime_ are set in the initializer list.
  thread_ = std::thread([this] { run(); });
}

SoundPlayer::~SoundPlayer() {
  // run checks stop_ at the top of each pass of its loop; the join waits until it notices.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string SoundPlayer::error() const {
  // error_ is written by the player thread, so it is read under the mutex and returned as a copy.
  std::lock_guard lock(mutex_);
  return error_;
}

namespace {

// The player's stream, on a loop thread of its own: the player's thread
// writes under the loop's lock whenever a chunk's room is free.
struct PlayerStream {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::string error;

  ~PlayerStream() { free_pulse_client(loop, context, stream); }

  // Every callback only wakes the thread blocked in pa_threaded_mainloop_wait; the loop pointer
  // travels as the callback's userdata.
  static void signal(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

  // Lock held.
  bool open(const pa_sample_spec& spec, const pa_buffer_attr& attr) {
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "vostrel-test");
    if (!context) return failed("pa_context_new");
    pa_context_set_state_callback(
        context, [](pa_context*, void* l) { signal(l); }, loop);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return failed("connect");
    // Waits on the loop, whose lock is released meanwhile, until the state callback reports READY;
    // any state that is no longer good ends open with the context's error text.
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return failed("connect");
      pa_threaded_mainloop_wait(loop);
    }
    stream = pa_stream_new(context, "system sound", &spec, nullptr);
    if (!stream) return failed("pa_stream_new");
    pa_stream_set_state_callback(
        stream, [](pa_stream*, void* l) { signal(l); }, loop);
    pa_stream_set_write_callback(
        stream, [](pa_stream*, size_t, void* l) { signal(l); }, loop);
    // No interpolated timing: each chunk's instant comes from the updates.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr) < 0) {
      return failed("pa_stream_connect_playback");
    }
    // Same wait for the stream: READY returns true, and a failed or terminated stream returns the
    // error.
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) return true;
      if (!PA_STREAM_IS_GOOD(state)) return failed("pa_stream_connect_playback");
      pa_threaded_mainloop_wait(loop);
    }
  }

  bool failed(const char* what) {
    // Without a context there is no errno to read, so the text of PA_ERR_UNKNOWN is used; it
    // always returns false so callers can return its result directly.
    error = std::string(what) + ": " + pa_strerror(context ? pa_context_errno(context) : PA_ERR_UNKNOWN);
    return false;
  }
};

// When the stream's byte 0 is heard, by the timing updates: the byte at
// an update's read index is heard the sink's latency after the update.
// The median of the last updates' readings: one update now and then reads
// a millisecond or more off. (Libpulse's interpolated latency, which the
// player once used, strayed by several milliseconds over a few seconds,
// and every click with it.)
class HeardClock {
 public:
  // Lock held.
  void note(pa_stream* stream, std::chrono::nanoseconds now) {
    // Asks for a fresh timing update at most every 100 ms; the reply arrives later, so this call
    // usually reads the update asked for earlier.
    if (now - asked_ >= std::chrono::milliseconds(100)) {
      if (pa_operation* op = pa_stream_update_timing_info(stream, nullptr, nullptr)) pa_operation_unref(op);
      asked_ = now;
    }
    const pa_timing_info* info = pa_stream_get_timing_info(stream);
    if (!info || info->read_index_corrupt) return;
    const int64_t stamp = int64_t(info->timestamp.tv_sec) * 1'000'000 + info->timestamp.tv_usec;
    // The same update read twice would count twice in the median, so only a new timestamp adds a
    // reading.
    if (stamp == last_stamp_) return;
    last_stamp_ = stamp;
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    // Turns the update's wall-clock timestamp into steady time by subtracting its age: an update 5
    // ms old by the wall clock happened 5 ms before `now`.
    const std::chrono::nanoseconds updated = now - (wall - std::chrono::microseconds(stamp));
    const pa_sample_spec& spec = *pa_stream_get_sample_spec(stream);
    const int64_t frames = info->read_index / int64_t(pa_frame_size(&spec));
    // Reading = update instant + sink latency − duration of the read_index frames. An update at
    // steady 10 s, with read_index at 44100 frames (1 s) and 20 ms latency, says byte 0 was heard
    // at 9.02 s.
    readings_.push_back(updated + std::chrono::microseconds(int64_t(info->sink_usec)) -
                        std::chrono::nanoseconds(frames * 1'000'000'000 / spec.rate));
    // Keeps only the latest 20 readings, dropping the oldest.
    if (readings_.size() > 20) readings_.erase(readings_.begin());
  }

  std::optional<std::chrono::nanoseconds> first_heard() const {
    if (readings_.empty()) return std::nullopt;
    std::vector<std::chrono::nanoseconds> sorted = readings_;
    // nth_element puts the middle value in place without a full sort; with an even count it takes
    // the upper of the two middle readings, index 10 of 20.
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    return sorted[sorted.size() / 2];
  }

 private:
  std::chrono::nanoseconds asked_{0};
  int64_t last_stamp_ = -1;
  std::vector<std::chrono::nanoseconds> readings_;
};

}  // namespace

void SoundPlayer::run() {
  if (realtime_) ask_for_realtime();
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kPlayRate, 2};
  // 3528 bytes: 441 frames × 2 channels × 4-byte floats.
  const uint32_t chunk_bytes = static_cast<uint32_t>(kChunkFrames * 2 * sizeof(float));
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // The server's target fill is three chunks, about 30 ms, which keeps the delay from writing to
  // hearing short; the fields set to −1 leave their choice to the server.
  attr.tlength = 3 * chunk_bytes;
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = chunk_bytes;
  attr.fragsize = static_cast<uint32_t>(-1);
  PlayerStream player;
  player.loop = pa_threaded_mainloop_new();
  if (!player.loop || pa_threaded_mainloop_start(player.loop) < 0) {
    std::lock_guard lock(mutex_);
    error_ = "pa_threaded_mainloop_start failed";
    return;
  }
  // The lock is held for the whole loop; pa_threaded_mainloop_wait releases it while waiting so
  // the callbacks can run.
  pa_threaded_mainloop_lock(player.loop);
  bool ok = player.open(spec, attr);
  HeardClock heard;
  std::vector<float> chunk(kChunkFrames * 2);
  uint64_t written = 0;  // frames
  while (ok && !stop_) {
    if (pa_stream_get_state(player.stream) != PA_STREAM_READY) {
      ok = player.failed("the stream");
      break;
    }
    // Waits for room for a whole chunk, so every write is exactly kChunkFrames frames and
    // `written` stays an exact frame count.
    if (pa_stream_writable_size(player.stream) < chunk_bytes) {
      pa_threaded_mainloop_wait(player.loop);
      continue;
    }
    const std::chrono::nanoseconds now = steady_now();
    heard.note(player.stream, now);
    // A chunk's first sample is heard at byte 0's instant plus the duration of the frames written
    // so far: after 44100 frames that is first_heard + 1 s. Until there is a reading, `now` is
    // used instead.
    const std::chrono::nanoseconds first =
        heard.first_heard().value_or(now) +
        std::chrono::nanoseconds(int64_t(written) * 1'000'000'000 / kPlayRate);
    for (size_t i = 0; i < kChunkFrames; ++i) {
      const float value =
          generator_(first + std::chrono::nanoseconds(int64_t(i) * 1'000'000'000 / kPlayRate));
      // Interleaved stereo: the same value goes to the left and the right slot of frame i.
      chunk[2 * i] = value;
      chunk[2 * i + 1] = value;
    }
    if (pa_stream_write(player.stream, chunk.data(), chunk.size() * sizeof(float), nullptr, 0,
                        PA_SEEK_RELATIVE) < 0) {
      ok = player.failed("pa_stream_write");
      break;
    }
    written += kChunkFrames;
  }
  // Copied while the lock is still held, then published under the player's own mutex only on
  // failure, so error() stays empty while playing and after a normal stop.
  const std::string error = player.error;
  pa_threaded_mainloop_unlock(player.loop);
  if (!ok) {
    std::lock_guard lock(mutex_);
    error_ = error;
  }
}

std::optional<double> source_tone_amplitude(const std::string& source, double frequency) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "vostrel-test", PA_STREAM_RECORD, source.c_str(), "probe", &spec,
                                    nullptr, nullptr, &error);
  if (!stream) return std::nullopt;
  // Half a second: 24000 mono frames at 48 kHz.
  std::vector<float> samples(48000 / 2);
  const bool read = pa_simple_read(stream, samples.data(), samples.size() * sizeof(float), &error) >= 0;
  pa_simple_free(stream);
  if (!read) return std::nullopt;
  // Measures over samples 6000 to 24000, the last three quarters, so the start of the capture is
  // left out.
  return tone_amplitude(samples, samples.size() / 4, samples.size(), frequency);
}

double tone_amplitude(const std::vector<float>& samples, size_t begin, size_t end, double frequency,
                      double sample_rate) {
  // end is clamped to the buffer; an empty or reversed range gives 0 instead of dividing by zero.
  if (end > samples.size()) end = samples.size();
  if (begin >= end) return 0;
  // Goertzel: s = x + 2cos(w)·s1 − s2 over the range; the final power is the squared magnitude at
  // `frequency`, and 2·√power/N turns it into the sine's peak amplitude, so a full-scale sine
  // whose frequency fits the range exactly gives about 1.
  const double w = 2 * M_PI * frequency / sample_rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = begin; i < end; ++i) {
    const double s = samples[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // max keeps a tiny negative power from rounding out of sqrt.
  return 2 * std::sqrt(std::max(power, 0.0)) / double(end - begin);
}

}  // namespace vostrel::road
