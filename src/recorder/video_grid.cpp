#include "recorder/video_grid.h"

#include <algorithm>

namespace vostrel {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// A tick up to this much before a slot's start counts as in that slot: the
// deadlines are kept in whole nanoseconds and run a little ahead of the
// exact frame times.
constexpr int64_t kTickTolerance = 1'000'000;

// Floor division, also for instants before the start.
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

VideoGrid::VideoGrid(uint32_t fps) : fps_(std::max<uint32_t>(fps, 1)) {}

int64_t VideoGrid::picture_slot(std::chrono::nanoseconds grabbed) const {
  const int64_t nearest = floor_div(grabbed.count() * fps_ + kNanosPerSecond / 2, kNanosPerSecond);
  const int64_t first_free = last_ ? *last_ + 1 : 0;
  return std::max(nearest, first_free);
}

int64_t VideoGrid::passed_slot(std::chrono::nanoseconds now) const {
  return floor_div((now.count() + kTickTolerance) * fps_, kNanosPerSecond) - 1;
}

std::optional<int64_t> VideoGrid::repeat_slot(std::chrono::nanoseconds now) const {
  const int64_t passed = passed_slot(now);
  if (passed < 0 || (last_ && passed <= *last_)) return std::nullopt;
  return passed;
}

std::pair<int64_t, int64_t> VideoGrid::held_slots_before(int64_t slot, std::chrono::nanoseconds now) const {
  if (!last_) return {slot, slot};
  return {std::max(*last_ + 1, std::min(slot - 1, passed_slot(now))), slot};
}

int64_t VideoGrid::time_of(int64_t slot) const {
  return slot * 10'000'000 / fps_;
}

GrabPhase::GrabPhase(std::chrono::nanoseconds interval)
    : interval_(std::max(interval, std::chrono::nanoseconds(1))) {}

void GrabPhase::add(std::chrono::nanoseconds grabbed) {
  // How far the grab lies from the offset, within half a slot either way.
  const int64_t interval = interval_.count();
  const int64_t apart = grabbed.count() - offset_.count() + interval / 2;
  const int64_t off = apart - floor_div(apart, interval) * interval - interval / 2;
  const int64_t step = std::max<int64_t>(interval / 64, 1);
  offset_ += std::chrono::nanoseconds(std::clamp(off, -step, step));
}

}  // namespace vostrel
