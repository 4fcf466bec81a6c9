#include "platform/grab_offset.h"

#include <algorithm>
#include <cmath>

namespace vostrel {
namespace {

// Each grab the weight of the updates seen so far fades by this much
// (halved in about 23 grabs): the phase followed is the recent one.
constexpr double kFade = 0.97;
// Where an update is best placed, as its phase after the grab's in parts
// of a period: 0.45 of a period before the grab, so that the grab may come
// late by half a period and the update late by almost as much.
constexpr double kBestPlace = 0.55;
// The offsets tried: steps of a 40th of a period out to a quarter.
constexpr int kSteps = 10;
constexpr int kStepsPerPeriod = 40;
// A better place is taken only when it saves this part of the updates'
// weight, so that noise does not move the grabs back and forth.
constexpr double kHysteresis = 0.05;

// Phase of `t` in a period, in [0, period).
std::chrono::nanoseconds phase_of(std::chrono::nanoseconds t, std::chrono::nanoseconds period) {
  std::chrono::nanoseconds p = t % period;
  return p < std::chrono::nanoseconds(0) ? p + period : p;
}

}  // namespace

GrabOffset::GrabOffset(std::chrono::nanoseconds period)
    : period_(std::max(period, std::chrono::nanoseconds(1))) {}

void GrabOffset::add_update(std::chrono::nanoseconds since_base) {
  const auto bin = static_cast<size_t>(phase_of(since_base, period_).count() * BINS / period_.count());
  updates_[std::min<size_t>(bin, BINS - 1)] += 1.0;
  ++seen_;
}

double GrabOffset::cost(std::chrono::nanoseconds offset) const {
  double total = 0;
  for (int b = 0; b < BINS; ++b) {
    if (updates_[b] == 0) continue;
    // The update's phase after the grab's, in parts of a period.
    const double phase = (b + 0.5) / BINS - static_cast<double>(offset.count()) / period_.count();
    double r = phase - std::floor(phase);
    // 1 right after the grab and right before it, 0 at the best place.
    const double weight = r <= kBestPlace ? 1 - r / kBestPlace : (r - kBestPlace) / (1 - kBestPlace);
    total += updates_[b] * weight;
  }
  return total;
}

std::chrono::nanoseconds GrabOffset::next() {
  // Updates that fall on the grabs' instants land two in one interval and
  // none in the next, so the rate counts updates, not intervals with one;
  // at most two an interval, so that one burst of drawing does not count.
  rate_ += (std::min(seen_, 2) - rate_) / STEADY_WINDOW;
  seen_ = 0;
  const bool steady = rate_ >= STEADY_RATE;
  if (!steady) {
    target_ = std::chrono::nanoseconds(0);
  } else {
    double weight = 0;
    for (double w : updates_) weight += w;
    std::chrono::nanoseconds best = target_;
    double best_cost = cost(target_);
    const double kept_cost = best_cost;
    for (int step = -kSteps; step <= kSteps; ++step) {
      const std::chrono::nanoseconds candidate = period_ * step / kStepsPerPeriod;
      const double c = cost(candidate);
      if (c < best_cost) {
        best = candidate;
        best_cost = c;
      }
    }
    if (best_cost < kept_cost - kHysteresis * weight) target_ = best;
  }
  for (double& w : updates_) w *= kFade;

  const std::chrono::nanoseconds step = period_ / 32;
  if (offset_ < target_) {
    offset_ = std::min(offset_ + step, target_);
  } else if (offset_ > target_) {
    offset_ = std::max(offset_ - step, target_);
  }
  return offset_;
}

}  // namespace vostrel
