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

std::chrono::nanoseconds steady_now() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

RoadEngine::RoadEngine(std::optional<std::string> display_name)
    : displays_(std::make_shared<X11Displays>(display_name)), audio_host_(make_pulse_audio_host()) {
  Clock& clock = system_clock();
  X11CaptureOptions capture_options;
  capture_options.display_name = display_name;
  RecordingBackends backends{
      clock,
      [this, open = ffmpeg_media_sink_factory()](const std::filesystem::path& path) {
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
        start_seen_.notify_all();
        mixer_thread_main(std::move(args), clock);
      },
      bind_keepalive_stream(*audio_host_),
      bind_capture_starter(displays_, std::make_shared<X11ScreenCapture>(capture_options)),
      frame_memory(),
  };
  env_ = std::make_unique<RecorderEnv>(RecorderEnv{state_, known_folders_, *displays_, clock, emitter_,
                                                   make_run_recording(std::move(backends))});
}

RoadEngine::~RoadEngine() {
  stop();
}

Result<std::string> RoadEngine::start(const StartRecordingArgs& args) {
  {
    std::lock_guard lock(start_mutex_);
    start_instant_.reset();
  }
  return start_recording(*env_, args);
}

void RoadEngine::stop() {
  stop_recording(*env_);
}

std::chrono::nanoseconds RoadEngine::wait_for_start_instant() {
  std::unique_lock lock(start_mutex_);
  start_seen_.wait(lock, [&] { return start_instant_.has_value(); });
  return *start_instant_;
}

namespace {

// Reads up to a line break; false at the end of the pipe.
bool read_line(int fd, std::string& line) {
  line.clear();
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

void write_text(int fd, const std::string& text) {
  size_t written = 0;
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
    RoadEngine engine(std::move(display_name));
    store_flag(engine.state().mic_muted, mic_muted);
    char command = 0;
    while (::read(commands, &command, 1) == 1) {
      if (command == 's') {
        Result<std::string> path = engine.start(args);
        if (path.ok()) {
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
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

RecorderProcess::RecorderProcess(std::optional<std::string> display_name, const StartRecordingArgs& args,
                                 bool mic_muted) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0) return;
  if (::pipe(from_child) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return;
  }
  pid_ = ::fork();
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
  if (line.rfind("start ", 0) != 0) return line;
  const size_t space = line.find(' ', 6);
  if (space == std::string::npos) return "bad report: " + line;
  start_ = std::chrono::nanoseconds(std::strtoll(line.substr(6, space - 6).c_str(), nullptr, 10));
  path_ = line.substr(space + 1);
  return "";
}

void RecorderProcess::pause() {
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
  return line == "stopped" ? "" : line;
}

ScreenPainter::ScreenPainter(std::optional<std::string> display_name) {
  ::Display* display = XOpenDisplay(display_name ? display_name->c_str() : nullptr);
  if (!display) return;
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen);
  ::Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0,
                                  static_cast<unsigned>(DisplayWidth(display, screen)),
                                  static_cast<unsigned>(DisplayHeight(display, screen)), 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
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
  XClearWindow(display, window_);
  XSync(display, False);
}

namespace {

constexpr uint32_t kPlayRate = 44100;  // the test sink's own rate: no resampling on the way
constexpr size_t kChunkFrames = kPlayRate / 100;

}  // namespace

void ask_for_realtime() {
  sched_param param{};
  param.sched_priority = 10;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

SoundPlayer::SoundPlayer(Generator generator, bool realtime)
    : generator_(std::move(generator)), realtime_(realtime) {
  thread_ = std::thread([this] { run(); });
}

SoundPlayer::~SoundPlayer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string SoundPlayer::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void SoundPlayer::run() {
  if (realtime_) ask_for_realtime();
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kPlayRate, 2};
  const uint32_t chunk_bytes = static_cast<uint32_t>(kChunkFrames * 2 * sizeof(float));
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = 3 * chunk_bytes;
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = chunk_bytes;
  attr.fragsize = static_cast<uint32_t>(-1);
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "vostrel-test", PA_STREAM_PLAYBACK, nullptr, "system sound",
                                    &spec, nullptr, &attr, &error);
  if (!stream) {
    std::lock_guard lock(mutex_);
    error_ = std::string("pa_simple_new: ") + pa_strerror(error);
    return;
  }
  std::vector<float> chunk(kChunkFrames * 2);
  while (!stop_) {
    pa_usec_t latency = pa_simple_get_latency(stream, &error);
    if (latency == static_cast<pa_usec_t>(-1)) latency = 0;
    const std::chrono::nanoseconds first = steady_now() + std::chrono::microseconds(latency);
    for (size_t i = 0; i < kChunkFrames; ++i) {
      const float value =
          generator_(first + std::chrono::nanoseconds(int64_t(i) * 1'000'000'000 / kPlayRate));
      chunk[2 * i] = value;
      chunk[2 * i + 1] = value;
    }
    if (pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
      std::lock_guard lock(mutex_);
      error_ = std::string("pa_simple_write: ") + pa_strerror(error);
      break;
    }
  }
  pa_simple_drain(stream, &error);
  pa_simple_free(stream);
}

std::optional<double> source_tone_amplitude(const std::string& source, double frequency) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "vostrel-test", PA_STREAM_RECORD, source.c_str(), "probe", &spec,
                                    nullptr, nullptr, &error);
  if (!stream) return std::nullopt;
  std::vector<float> samples(48000 / 2);
  const bool read = pa_simple_read(stream, samples.data(), samples.size() * sizeof(float), &error) >= 0;
  pa_simple_free(stream);
  if (!read) return std::nullopt;
  return tone_amplitude(samples, samples.size() / 4, samples.size(), frequency);
}

double tone_amplitude(const std::vector<float>& samples, size_t begin, size_t end, double frequency,
                      double sample_rate) {
  if (end > samples.size()) end = samples.size();
  if (begin >= end) return 0;
  const double w = 2 * M_PI * frequency / sample_rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = begin; i < end; ++i) {
    const double s = samples[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / double(end - begin);
}

}  // namespace vostrel::road
