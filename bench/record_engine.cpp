// The engine side of the recording benchmark: one recording of the current
// X display and PulseAudio server through start_recording / stop_recording,
// at the settings the comparison uses.
//
//   record_engine --fps N --bitrate BPS --height H (0 = source) --seconds S --out DIR
//                 [--result FILE] [--preset NAME ("" = the engine's choice from the
//                 costs kept in the cache file, measured first when there are none)]
//                 [--threads N (x264 frame threads, 0 = the engine's choice)]
//
// Writes path=, start_seconds=, stop_seconds= and error= lines to the result
// file (stdout without one). Exit status 1 when the recording failed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/event_emitter.h"
#include "platform/linux/ffmpeg/media_sink_ffmpeg.h"
#include "platform/linux/ffmpeg/x264_costs.h"
#include "platform/linux/frame_memory_mmap.h"
#include "platform/linux/known_folders_xdg.h"
#include "platform/linux/pulse/audio_host_pulse.h"
#include "platform/linux/x11/displays_x11.h"
#include "platform/linux/x11/screen_capture_x11.h"
#include "recorder/audio_threads.h"
#include "recorder/capture_start.h"
#include "recorder/mixer.h"
#include "recorder/pipeline.h"
#include "recorder/recording_commands.h"
#include "state/recording_state.h"

namespace {

struct DriverOptions {
  uint32_t fps = 60;
  uint32_t bitrate = 15'000'000;
  uint32_t target_height = 0;
  double seconds = 20;
  std::string out_dir;
  std::string result_file;
  std::string preset = "veryfast";
  int threads = 0;  // 0 = the sink's choice
};

struct DriverResult {
  std::string path;
  double start_seconds = 0;
  double stop_seconds = 0;
  std::string error;
};

// Keeps the first "recording-error" text; the benchmark has no pages.
class ErrorCatcher final : public vostrel::EventEmitter {
 public:
  vostrel::Status emit(std::string_view event, const vostrel::json& payload) override {
    std::lock_guard lock(mutex_);
    if (event == "recording-error" && error_.empty())
      error_ = payload.is_string() ? payload.get<std::string>() : payload.dump();
    return {};
  }
  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  std::string error_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Everything that touches the engine's interface: the services, the
// pipeline's backends, and one start / wait / stop.
DriverResult record_with_engine(const DriverOptions& options) {
  using namespace vostrel;
  Clock& clock = system_clock();
  RecordingState state;
  XdgKnownFolders known_folders;
  X11Displays displays;
  std::unique_ptr<AudioHost> audio_host = make_pulse_audio_host();
  auto errors = std::make_shared<ErrorCatcher>();

  // The costs the program knows some seconds after its start.
  if (options.preset.empty()) (void)load_or_measure_x264_costs();
  FfmpegSinkOptions sink_options;
  sink_options.x264.preset = options.preset;
  sink_options.x264.threads = options.threads;
  sink_options.hardware = false;
  RecordingBackends backends{
      .clock = clock,
      .open_sink = ffmpeg_media_sink_factory(sink_options),
      .mic_thread_main = bind_mic_thread(*audio_host, clock),
      .sys_audio_thread_main = bind_sys_audio_thread(*audio_host, clock),
      .mixer_thread_main = [&clock](MixerArgs args) { mixer_thread_main(std::move(args), clock); },
      .open_keepalive_stream = bind_keepalive_stream(*audio_host),
      .start_capture =
          bind_capture_starter(std::make_shared<X11Displays>(), std::make_shared<X11ScreenCapture>()),
      .frame_memory = frame_memory(),
  };
  const RecorderEnv env{.state = state,
                        .known_folders = known_folders,
                        .displays = displays,
                        .clock = clock,
                        .app = errors,
                        .run_recording = make_run_recording(std::move(backends))};

  StartRecordingArgs args;
  args.fps = options.fps;
  args.bitrate = options.bitrate;
  args.target_height = options.target_height;
  args.save_dir = options.out_dir;

  DriverResult result;
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> path = start_recording(env, args);
  result.start_seconds = seconds_since(start);
  if (!path) {
    result.error = path.error();
    return result;
  }
  result.path = *path;
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  const auto stop = std::chrono::steady_clock::now();
  stop_recording(env);
  result.stop_seconds = seconds_since(stop);
  result.error = errors->error();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  DriverOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--fps") {
      options.fps = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (flag == "--bitrate") {
      options.bitrate = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (flag == "--height") {
      options.target_height = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (flag == "--seconds") {
      options.seconds = std::atof(value);
    } else if (flag == "--out") {
      options.out_dir = value;
    } else if (flag == "--result") {
      options.result_file = value;
    } else if (flag == "--preset") {
      options.preset = value;
    } else if (flag == "--threads") {
      options.threads = std::atoi(value);
    } else {
      std::fprintf(stderr, "record_engine: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (options.out_dir.empty()) {
    std::fprintf(stderr, "record_engine: --out DIR is needed\n");
    return 2;
  }

  const DriverResult result = record_with_engine(options);
  FILE* out = options.result_file.empty() ? stdout : std::fopen(options.result_file.c_str(), "w");
  if (out == nullptr) {
    std::perror("record_engine: result file");
    return 1;
  }
  std::fprintf(out, "path=%s\nstart_seconds=%.4f\nstop_seconds=%.4f\nerror=%s\n", result.path.c_str(),
               result.start_seconds, result.stop_seconds, result.error.c_str());
  if (out != stdout) std::fclose(out);
  return result.error.empty() ? 0 : 1;
}
