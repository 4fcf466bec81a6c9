// Encoder throughput of the FFmpeg sink: BGRA frames through libswscale,
// libx264 and the MP4 muxer as fast as they go. Prints, for each size, frame
// rate and x264 setting, the frames encoded per second of wall time and the
// CPU time spent per second of encoded video (1.0 = one core busy), with
// every core and with two cores. Then the whole writing loop (run_recording
// with the real clock and sink, a capture thread copying frames into the
// ring at the frame rate) for the sink's own choice from the costs this
// machine measured: the frames per second in its file and whether it keeps up.
//
//   encoder_bench [--quick | --loop [PRESET[+zerolatency]] | --costs [SCALE]]
//
// --costs measures the presets' costs as the program does after its start,
// prints them and keeps them multiplied by SCALE (default 1) in the cache
// file (XDG_CACHE_HOME): SCALE 2 makes the engine choose as on a CPU half
// as fast.

#include <sched.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include "fakes/forwarding_sink.h"
#include "fakes/synthetic_audio_threads.h"
#include "fakes/synthetic_media.h"
#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"
#include "platform/linux/ffmpeg/media_sink_ffmpeg.h"
#include "platform/linux/ffmpeg/x264_costs.h"
#include "recorder/pipeline.h"

namespace {

using namespace vostrel;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Case {
  uint32_t width, height, fps, bitrate;
};

struct Figures {
  double fps = 0;
  double cpu_per_second = 0;
  // The whole loop: the frames it offered the sink (it keeps up with 97 % of them in the file).
  size_t offered = 0;
};

Figures run(const Case& c, const X264Settings& x264, double seconds, const std::filesystem::path& file) {
  // Frames back to back: the sink waits for the encoder, so the figure is
  // the encoder's own rate.
  FfmpegSinkOptions options;
  options.x264 = x264;
  options.wait_for_room = true;
  auto opened = ffmpeg_media_sink_factory(options)(file);
  if (!opened) return {};
  std::unique_ptr<MediaSink> sink = std::move(*opened);
  if (!sink->add_video_stream({c.width, c.height, c.fps, c.bitrate}) ||
      !sink->set_video_input({c.width, c.height, c.fps}) || !sink->add_audio_stream({}) ||
      !sink->set_audio_input({}) || !sink->begin_writing()) {
    return {};
  }
  std::vector<FrameBuffer> frames;
  for (uint32_t i = 0; i < 16; ++i) {
    frames.emplace_back(c.width, c.height);
    fakes::draw_moving_pattern(frames.back(), i * 5);
  }
  const uint32_t count = static_cast<uint32_t>(seconds * c.fps);
  const double cpu_start = cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < count; ++i) {
    int64_t ts = int64_t{i} * 10'000'000 / c.fps;
    (void)sink->write_video(frames[i % frames.size()], ts, 10'000'000 / c.fps);
  }
  (void)sink->finalize();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double cpu = cpu_seconds() - cpu_start;
  return {count / wall, cpu / (double(count) / c.fps)};
}

// Forwards to the real sink and counts the video frames written.
class CountingSink final : public fakes::ForwardingSink {
 public:
  CountingSink(std::unique_ptr<MediaSink> inner, std::atomic<size_t>& frames)
      : ForwardingSink(std::move(inner)), frames_(frames) {}
  SinkStatus write_video(const FrameBuffer& f, int64_t ts, int64_t d) override {
    ++frames_;
    auto begin = std::chrono::steady_clock::now();
    SinkStatus s = ForwardingSink::write_video(f, ts, d);
    video_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return s;
  }
  static inline double video_seconds = 0;

 private:
  std::atomic<size_t>& frames_;
};

// Video frames in the file: the frames the encoder took (a dropped one leaves its slot empty).
int64_t video_frames_in(const std::filesystem::path& file) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return 0;
  int64_t frames = 0;
  if (avformat_find_stream_info(format, nullptr) >= 0) {
    const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* packet = av_packet_alloc();
    while (packet && av_read_frame(format, packet) >= 0) {
      frames += packet->stream_index == video;
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
  }
  avformat_close_input(&format);
  return frames;
}

// Frames per second in the file of a real recording of `seconds`, and its CPU share.
Figures end_to_end(const Case& c, const X264Settings& x264, double seconds,
                   const std::filesystem::path& file) {
  std::atomic<size_t> frames{0};
  std::thread capture;
  Clock& clock = system_clock();
  FfmpegSinkOptions options;
  options.x264 = x264;
  RecordingBackends backends{
      clock,
      [&frames, open = ffmpeg_media_sink_factory(options)](
          const std::filesystem::path& path) -> Result<std::unique_ptr<MediaSink>, PlatformError> {
        auto sink = open(path);
        if (!sink) return fail(sink.error());
        return std::unique_ptr<MediaSink>(std::make_unique<CountingSink>(std::move(*sink), frames));
      },
      [](MicThreadArgs args) { fakes::wait_for_stop(args.stop); },
      [](SysAudioThreadArgs args) { fakes::wait_for_stop(args.stop); },
      [&clock](MixerArgs args) { fakes::tone_mixer_main(std::move(args), clock); },
      [] { return std::unique_ptr<RecordingStream>(); },
      [&capture, &c](std::optional<uint32_t>, uint32_t, FrameHandlerFlags flags) -> Result<std::thread> {
        // A copy of a whole frame into the ring per capture, as the X11 grab does.
        capture = std::thread([flags, &c]() mutable {
          std::vector<FrameBuffer> source;
          for (uint32_t i = 0; i < 8; ++i) {
            source.emplace_back(c.width, c.height);
            fakes::draw_moving_pattern(source.back(), i * 5);
          }
          size_t next = 0;
          for (uint32_t i = 0; !load_flag(flags.stop); ++i) {
            // The capture allocates a slot's pixels before its first frame, as the X11 grab does.
            FrameBuffer& slot = flags.ring->slot(next);
            slot.allocate();
            std::memcpy(slot.bgra.data(), source[i % 8].bgra.data(), source[i % 8].bgra.size());
            if (flags.slot_tx.try_send(next) == SendResult::taken) next = (next + 1) % TEXTURE_RING_SIZE;
            std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / c.fps));
          }
        });
        return std::thread();
      },
  };
  RecordingInputs in;
  in.stop = make_flag();
  in.mic_muted = make_flag();
  in.desktop_muted = make_flag();
  in.output_path = file.string();
  in.output_file = file;
  in.source_width = c.width;
  in.source_height = c.height;
  in.fps = c.fps;
  in.bitrate = c.bitrate;
  in.target_width = c.width;
  in.target_height = c.height;
  in.mic_changed = make_flag();
  in.active_mic = make_name();
  in.active_sys_audio = make_name();
  in.sys_audio_changed = make_flag();
  in.mic_volume = make_gain();
  in.sys_volume = make_gain();

  SharedFlag stop = in.stop;
  const double cpu_start = cpu_seconds();
  Status result;
  std::thread recording([&] { result = run_recording(backends, std::move(in)); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  store_flag(stop, true);
  recording.join();
  if (capture.joinable()) capture.join();
  const double cpu = cpu_seconds() - cpu_start;
  std::printf("  (%.1f ms of wall time per write_video)\n",
              frames ? 1000 * CountingSink::video_seconds / frames : 0.0);
  CountingSink::video_seconds = 0;
  if (!result) std::printf("recording failed: %s\n", result.error().c_str());
  return {double(video_frames_in(file)) / seconds, cpu / seconds, frames.load()};
}

bool limit_to_cores(unsigned cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned i = 0; i < cores; ++i) CPU_SET(i, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string costs_text(const X264Costs& costs) {
  std::string text;
  for (size_t i = 0; i < kX264Presets.size(); ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%s%s %.1f ms", i ? ", " : "", kX264Presets[i],
                  costs.ms_per_1080p_frame[i]);
    text += line;
  }
  return text + " per 1080p frame";
}

int measure_and_keep_costs(double scale) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  X264Costs costs = measure_x264_costs();
  std::printf("measured in %.2f s (%.2f s of CPU): %s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              cpu_seconds() - cpu_start, costs_text(costs).c_str());
  for (double& ms : costs.ms_per_1080p_frame) ms *= scale;
  if (!keep_x264_costs(costs)) {
    std::printf("cannot write %s\n", x264_cost_file().c_str());
    return 1;
  }
  std::printf("kept x %g: %s in %s\n", scale, costs_text(costs).c_str(), x264_cost_file().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--costs") == 0)
    return measure_and_keep_costs(argc > 2 ? std::atof(argv[2]) : 1.0);
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const bool loop_only = argc > 1 && std::strcmp(argv[1], "--loop") == 0;
  // --loop PRESET or PRESET+zerolatency: the loop with that setting instead of the sink's choice.
  X264Settings loop_setting;
  if (loop_only && argc > 2) {
    std::string arg = argv[2];
    loop_setting.zerolatency = arg.ends_with("+zerolatency");
    loop_setting.preset = arg.substr(0, arg.find('+'));
  }
  const double seconds = quick ? 1.0 : 3.0;
  const std::vector<Case> cases = {{1920, 1080, 60, 15'000'000},
                                   {1920, 1080, 30, 15'000'000},
                                   {1280, 720, 60, 8'000'000},
                                   {1280, 720, 30, 8'000'000}};
  const std::vector<X264Settings> settings = {{"veryfast", false},
                                              {"superfast", false},
                                              {"ultrafast", false},
                                              {"superfast", true},
                                              {"veryfast", true}};
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "vostrel-encoder-bench.mp4";

  // The costs the program would choose by some seconds after its start.
  const X264Costs costs = load_or_measure_x264_costs();
  std::printf("this machine's costs: %s\n", costs_text(costs).c_str());
  const unsigned all = available_cores();
  for (unsigned cores : {all, 2u}) {
    if (!limit_to_cores(cores)) continue;
    std::printf("\n%u cores (the sink would choose per line: *)\n", available_cores());
    std::printf("%-10s %4s  %-22s %10s %14s\n", "size", "fps", "x264", "frames/s", "cpu s per s");
    for (const Case& c : cases) {
      X264Settings chosen = choose_x264_settings(c.width, c.height, c.fps, available_cores(), costs);
      for (const X264Settings& s : settings) {
        if (loop_only) break;
        Figures f = run(c, s, seconds, file);
        std::string name = s.preset + (s.zerolatency ? "+zerolatency" : "");
        bool is_chosen = chosen.preset == s.preset && chosen.zerolatency == s.zerolatency;
        std::printf("%4ux%-5u %4u  %-22s %10.1f %14.2f %s\n", c.width, c.height, c.fps, name.c_str(), f.fps,
                    f.cpu_per_second, is_chosen ? "*" : "");
        std::fflush(stdout);
      }
    }
    std::printf("whole writing loop, the sink's choice (keeps up: 97 %% of its frames in the file):\n");
    std::printf("%-10s %4s  %-22s %10s %14s %9s\n", "size", "fps", "x264", "frames/s", "cpu s per s",
                "keeps up");
    for (const Case& c : cases) {
      Figures f = end_to_end(c, loop_setting, seconds, file);
      const X264Settings used = loop_setting.preset.empty()
                                    ? choose_x264_settings(c.width, c.height, c.fps, available_cores(), costs)
                                    : loop_setting;
      const std::string name = used.preset + (used.zerolatency ? "+zerolatency" : "") +
                               (used.threads ? ", " + std::to_string(used.threads) + " threads" : "");
      std::printf("%4ux%-5u %4u  %-22s %10.1f %14.2f %9s\n", c.width, c.height, c.fps, name.c_str(), f.fps,
                  f.cpu_per_second, f.fps * seconds >= 0.97 * double(f.offered) ? "yes" : "no");
      std::fflush(stdout);
    }
  }
  std::filesystem::remove(file);
  return 0;
}
