#pragma once

// The choice of libx264's preset and frame threads for a recording's size,
// frame rate and the cores this process may use, from what each preset
// costs on this machine (x264_costs measures that).

#include <array>
#include <cstdint>
#include <string>

namespace vostrel {

// x264 speed settings: the preset and whether to tune for zero latency.
struct X264Settings {
  std::string preset;
  bool zerolatency = false;
  // Frame threads; 0 = the sink's choice (see x264_threads).
  int threads = 0;
};

// The presets the sink chooses from, the heaviest (and best looking) first.
inline constexpr std::array<const char*, 3> kX264Presets = {"veryfast", "superfast", "ultrafast"};

// CPU milliseconds one 1920x1080 frame costs at each of kX264Presets, the
// conversion from BGRA included, for one thread doing the whole encode.
struct X264Costs {
  std::array<double, kX264Presets.size()> ms_per_1080p_frame{};

  double of(const std::string& preset) const;
  friend bool operator==(const X264Costs&, const X264Costs&) = default;
};

// The costs used before this machine has measured its own: figures of a
// machine slower than most, so that a guess errs towards a lighter preset.
X264Costs assumed_x264_costs();

// The heaviest preset whose encoding needs at most kX264CoreShare of `cores`
// for `width` x `height` at `fps` (ultrafast when none does), with its
// frame threads.
X264Settings choose_x264_settings(uint32_t width, uint32_t height, uint32_t fps, unsigned cores,
                                  const X264Costs& costs);

// The share of the cores the encoder may take. The rest is room for what
// runs beside it: the drawing layer's rendering takes about two of eight
// cores while strokes are drawn, the X server and the user's own programs
// run on, and a measured cost varies by a fifth from run to run on a busy
// machine (veryfast at 1080p60 read 51 to 77 ms here).
inline constexpr double kX264CoreShare = 0.35;

// Frame threads for libx264 at `preset` for this size and rate: three times
// the cores the encoding needs and at least 4, within 2 and the cores, at
// most 8. Frame threads wait on each other's reference rows, and a core
// shared with the drawing layer or another program runs each of them slower:
// with twice the cores needed, 1080p30 veryfast dropped frames while strokes
// were drawn. Each thread holds frames of its own, so x264's default (1.5
// per core) costs hundreds of MB at 1080p for little speed.
int x264_threads(const std::string& preset, uint32_t width, uint32_t height, uint32_t fps, unsigned cores,
                 const X264Costs& costs);

// CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cores();

}  // namespace vostrel
