// Encoder throughput of the FFmpeg sink: BGRA frames through libswscale,
// libx264 and the MP4 muxer as fast as they go. Prints, for each size, frame
// rate and x264 setting, the frames encoded per second of wall time and the
// CPU time spent per second of encoded video (1.0 = one core busy), with
// every core and with two cores.
//
//   encoder_bench [--quick]

#include <sched.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/synthetic_media.h"
#include "platform/linux/media_sink_ffmpeg.h"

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
};

Figures run(const Case& c, const X264Settings& x264, double seconds, const std::filesystem::path& file) {
  auto opened = ffmpeg_media_sink_factory({x264})(file);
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

bool limit_to_cores(unsigned cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned i = 0; i < cores; ++i) CPU_SET(i, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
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

  const unsigned all = available_cores();
  for (unsigned cores : {all, 2u}) {
    if (!limit_to_cores(cores)) continue;
    std::printf("\n%u cores (the sink would choose per line: *)\n", available_cores());
    std::printf("%-10s %4s  %-22s %10s %14s\n", "size", "fps", "x264", "frames/s", "cpu s per s");
    for (const Case& c : cases) {
      X264Settings chosen = choose_x264_settings(c.width, c.height, c.fps, available_cores());
      for (const X264Settings& s : settings) {
        Figures f = run(c, s, seconds, file);
        std::string name = s.preset + (s.zerolatency ? "+zerolatency" : "");
        bool is_chosen = chosen.preset == s.preset && chosen.zerolatency == s.zerolatency;
        std::printf("%4ux%-5u %4u  %-22s %10.1f %14.2f %s\n", c.width, c.height, c.fps, name.c_str(), f.fps,
                    f.cpu_per_second, is_chosen ? "*" : "");
        std::fflush(stdout);
      }
    }
  }
  std::filesystem::remove(file);
  return 0;
}
