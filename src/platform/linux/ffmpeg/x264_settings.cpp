#include "platform/linux/ffmpeg/x264_settings.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace vostrel {
namespace {

// Frame threads at most: more only add memory (each holds frames of its own).
constexpr unsigned kMaxX264Threads = 8;
// Frame threads at least, where the cores allow: the frames still inside the
// encoder at stop are flushed by as many threads, and with 3 the stop of a
// 1080p30 recording took 0.20 s instead of 0.15 s.
constexpr unsigned kMinX264Threads = 4;

// CPU milliseconds per 1920x1080 frame for each preset, conversion and
// muxing included (about 6 ms on the writing thread): x264's own cost on an
// idle 8-core machine plus that overhead. bench/encoder_bench measures them
// again; under load every figure grows, the order stays.
struct PresetCost {
  const char* preset;
  bool zerolatency;
  double ms_per_1080p_frame;
};
constexpr std::array<PresetCost, 3> kPresets = {{
    {"veryfast", false, 43.0},
    {"superfast", false, 26.0},
    {"ultrafast", false, 15.0},
}};

double frames_1080p_per_second(uint32_t width, uint32_t height, uint32_t fps) {
  return double(width) * height / (1920.0 * 1080.0) * std::max<uint32_t>(fps, 1);
}

const PresetCost& preset_cost(const std::string& preset) {
  for (const PresetCost& p : kPresets) {
    if (preset == p.preset) return p;
  }
  return kPresets.front();  // slower presets than the table's: its most costly
}

}  // namespace

X264Settings choose_x264_settings(uint32_t width, uint32_t height, uint32_t fps, unsigned cores) {
  const double load = frames_1080p_per_second(width, height, fps);
  const double budget_ms = 1000.0 * std::max(cores, 1u) * 0.5;
  const PresetCost* chosen = &kPresets.back();
  for (const PresetCost& p : kPresets) {
    if (p.ms_per_1080p_frame * load <= budget_ms) {
      chosen = &p;
      break;
    }
  }
  X264Settings settings{chosen->preset, chosen->zerolatency};
  settings.threads = x264_threads(settings.preset, width, height, fps, cores);
  return settings;
}

int x264_threads(const std::string& preset, uint32_t width, uint32_t height, uint32_t fps, unsigned cores) {
  const double needed_cores =
      preset_cost(preset).ms_per_1080p_frame * frames_1080p_per_second(width, height, fps) / 1000;
  const auto wanted = std::max(static_cast<unsigned>(std::ceil(2 * needed_cores)), kMinX264Threads);
  return static_cast<int>(std::clamp(wanted, 2u, std::clamp(cores, 2u, kMaxX264Threads)));
}

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

}  // namespace vostrel
