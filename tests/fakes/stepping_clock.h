#pragma once

// A clock that moves only when told: sleep_for advances it by the slept
// time and records the sleep, so a loop can be followed tick by tick.

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace vostrel::fakes {

class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds origin = std::chrono::seconds(1000))
      : now_(origin.count()) {}

  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(now_.load()); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
    }
    now_ += duration.count();
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  }

  // Time passing while the caller works (a slow encode, for example).
  void advance(std::chrono::nanoseconds by) { now_ += by.count(); }

  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::atomic<int64_t> now_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace vostrel::fakes
