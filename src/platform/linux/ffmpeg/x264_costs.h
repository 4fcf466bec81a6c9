#pragma once

// What each x264 preset costs on this machine. Measured once, by a short
// encode of synthetic frames on a thread of idle priority some seconds after
// the program starts; kept in a small file in the user's cache folder for
// later runs; raised when a recording's encoder fell behind with the preset
// chosen from it, so that the next recording takes a lighter one.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/ffmpeg/x264_settings.h"

namespace vostrel {

// Encodes a few synthetic 1080p frames of moving content with each preset
// on the calling thread (one x264 thread, the conversion from BGRA
// included) and returns the CPU time per frame. About 3 s of CPU on a
// slower machine; blocks for as long.
X264Costs measure_x264_costs();

// What the kept costs hold for: the CPU model, the cores and the FFmpeg
// libraries; costs kept for anything else are measured again.
std::string x264_cost_machine();

// The cache file's text for `costs`, and back: nullopt for a text that is
// not whole and valid, or that was written for another machine.
std::string format_x264_costs(const X264Costs& costs, const std::string& machine);
std::optional<X264Costs> parse_x264_costs(std::string_view text, const std::string& machine);

// $XDG_CACHE_HOME/vostrel/x264-costs, else ~/.cache/vostrel/x264-costs;
// empty when neither folder is known (the costs are then measured per run).
std::filesystem::path x264_cost_file();

// Writes `costs` for this machine into x264_cost_file() (whole under another
// name, then renamed over the old one); false when it could not.
bool keep_x264_costs(const X264Costs& costs);

// The costs the sink chooses by: this machine's once known in this process,
// else assumed_x264_costs(). Any thread.
X264Costs current_x264_costs();

// For the program: reads the kept costs and, when there are none for this
// machine, measures them on a thread of its own after `delay` at idle
// priority, keeps them and frees what the measurement used. From then on a
// recording that fell behind raises its preset's cost (note_x264_fell_behind).
// Tests and benchmarks that do not call it choose by the assumed costs.
void start_x264_cost_measurement(std::chrono::milliseconds delay);

// For benchmarks: the kept costs, or measured now and kept, as the program
// would have them some seconds after its start. Blocks while it measures.
X264Costs load_or_measure_x264_costs();

// A recording with `preset`, the sink's own choice, dropped frames for more
// than a moment: it needed `shortfall` (frames offered / frames encoded)
// times the CPU the costs said. The preset's cost (and a heavier one's, to
// keep their order) is raised by that much, and kept. Does nothing unless
// start_x264_cost_measurement was called.
void note_x264_fell_behind(const std::string& preset, double shortfall);

}  // namespace vostrel
