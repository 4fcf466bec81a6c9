#include "platform/linux/ffmpeg/x264_settings.h"

#include <sched.h>

#include <algorithm>
#include <cmath>

namespace vostrel {
namespace {

// Frame threads at most: more only add memory (each holds frames of its own).
constexpr unsigned kMaxX264Threads = 8;
// Frame threads at least, where the cores allow: the frames still inside the
// encoder at stop are flushed by as many threads, and with 3 the stop of a
// 1080p30 recording took 0.20 s instead of 0.15 s.
constexpr unsigned kMinX264Threads = 4;
// Frame threads per core the encoding needs (see x264_threads).
constexpr double kThreadsPerNeededCore = 3;
double frames_1080p_per_second(uint32_t width, uint32_t height, uint32_t fps) {
  return double(width) * height / (1920.0 * 1080.0) * std::max<uint32_t>(fps, 1);
}

double needed_cores(double ms_per_1080p_frame, uint32_t width, uint32_t height, uint32_t fps) {
  return ms_per_1080p_frame * frames_1080p_per_second(width, height, fps) / 1000;
}

}  // namespace

double X264Costs::of(const std::string& preset) const {
  for (size_t i = 0; i < kX264Presets.size(); ++i) {
    if (preset == kX264Presets[i]) return ms_per_1080p_frame[i];
  }
  return ms_per_1080p_frame.front();  // slower presets than these: the most costly
}

X264Costs assumed_x264_costs() {
  return {{65.0, 30.0, 17.0}};
}

X264Settings choose_x264_settings(uint32_t width, uint32_t height, uint32_t fps, unsigned cores,
                                  const X264Costs& costs) {
  const double budget = kX264CoreShare * std::max(cores, 1u);
  size_t chosen = kX264Presets.size() - 1;
  for (size_t i = 0; i < kX264Presets.size(); ++i) {
    if (needed_cores(costs.ms_per_1080p_frame[i], width, height, fps) <= budget) {
      chosen = i;
      break;
    }
  }
  X264Settings settings{kX264Presets[chosen], false};
  settings.threads = x264_threads(settings.preset, width, height, fps, cores, costs);
  return settings;
}

int x264_threads(const std::string& preset, uint32_t width, uint32_t height, uint32_t fps, unsigned cores,
                 const X264Costs& costs) {
  const double needed = needed_cores(costs.of(preset), width, height, fps);
  const auto wanted =
      std::max(static_cast<unsigned>(std::ceil(kThreadsPerNeededCore * needed)), kMinX264Threads);
  return static_cast<int>(std::clamp(wanted, 2u, std::clamp(cores, 2u, kMaxX264Threads)));
}

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

}  // namespace vostrel
