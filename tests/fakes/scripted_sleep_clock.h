#pragma once

// A clock whose sleeps return at once: each advances the time and then runs
// the test's script for that sleep, so a thread body can be driven on the
// test's own thread, cycle by cycle.

#include <chrono>
#include <functional>
#include <vector>

#include "platform/clock.h"

namespace vostrel::testing {

class ScriptedSleepClock final : public Clock {
 public:
  // Called after every sleep with its duration and its number (0-based).
  using Script = std::function<void(std::chrono::nanoseconds duration, size_t index)>;

  explicit ScriptedSleepClock(Script script = {}) : script_(std::move(script)) {}

  std::chrono::nanoseconds now() const override { return now_; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    now_ += duration;
    const size_t index = sleeps_.size();
    sleeps_.push_back(duration);
    if (script_) script_(duration, index);
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(now_));
  }

  const std::vector<std::chrono::nanoseconds>& sleeps() const { return sleeps_; }

 private:
  Script script_;
  std::chrono::nanoseconds now_{0};
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace vostrel::testing
