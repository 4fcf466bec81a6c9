#include "common/capture_clock.h"

#include <algorithm>
#include <vector>

namespace vostrel {

std::optional<std::chrono::nanoseconds> CaptureClock::read(std::chrono::nanoseconds arrived, uint64_t frames,
                                                           std::optional<std::chrono::nanoseconds> reported) {
  if (rate_ == 0) return std::nullopt;
  frames_ += frames;
  const std::chrono::nanoseconds position = frames_to_time(frames_);
  if (reported && std::chrono::abs(*reported) > CAPTURE_CLOCK_DELAY_LIMIT) reported.reset();
  recent_.push_back({arrived, arrived - position, uses_reported_delay_ ? reported : std::nullopt});
  while (recent_.size() > CAPTURE_CLOCK_MIN_READS &&
         arrived - recent_.front().arrived > CAPTURE_CLOCK_WINDOW) {
    recent_.pop_front();
  }

  std::chrono::nanoseconds anchor = recent_.front().bound;
  for (const Read& r : recent_) anchor = std::min(anchor, r.bound);
  if (uses_reported_delay_) anchor += reported_offset(anchor);
  return anchor + position;
}

void CaptureClock::restart() {
  frames_ = 0;
  recent_.clear();
  offset_.reset();
}

std::chrono::nanoseconds CaptureClock::frames_to_time(uint64_t frames) const {
  return std::chrono::nanoseconds(
      static_cast<int64_t>(frames / rate_ * 1'000'000'000 + frames % rate_ * 1'000'000'000 / rate_));
}

std::chrono::nanoseconds CaptureClock::reported_offset(std::chrono::nanoseconds anchor) {
  // Kept between reads: this runs on the sound server's thread for every read.
  std::vector<int64_t>& offsets = offsets_;
  offsets.clear();
  for (const Read& r : recent_) {
    if (r.reported) offsets.push_back((r.bound - *r.reported - anchor).count());
  }
  const auto at = [&](size_t k) {
    std::nth_element(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(k), offsets.end());
    return offsets[k];
  };
  if (!offset_ && !offsets.empty() && offsets.size() < CAPTURE_CLOCK_MIN_READINGS) {
    // The first reads of a stream: too few readings to agree yet, but the
    // mixer lines the sources up at the start by these instants, so the
    // readings there stand in until enough of them agree.
    return std::chrono::nanoseconds(at(offsets.size() / 2));
  }
  if (offsets.size() >= CAPTURE_CLOCK_MIN_READINGS) {
    const size_t n = offsets.size();
    const int64_t high = at(3 * n / 4);
    const int64_t low = at(n / 4);
    // The earliest quarter, not the middle: a reading counts the frames the
    // server has handed on only once they reach the stream's queue, so one
    // taken while a block was on its way puts the audio late by that block,
    // never early. Those readings came in runs, up to half of them for a
    // second or two. (Not the earliest of all: one stray reading would
    // stand for the whole window.)
    if (high - low <= std::chrono::nanoseconds(CAPTURE_CLOCK_AGREEMENT).count()) {
      offset_ = std::chrono::nanoseconds(low);
    }
  }
  // Readings that stop agreeing for a while keep the offset they agreed on:
  // dropping it would move every stamp by the monitor's whole lead.
  return offset_.value_or(std::chrono::nanoseconds{0});
}

}  // namespace vostrel
