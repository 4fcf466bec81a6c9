#pragma once

// A manual clock: time moves only when the test advances it or a thread
// sleeps on it (sleep_for advances by the duration at once, so a loop runs
// tick after tick without real waiting). Every sleep is logged. Thread-safe.

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace vostrel {

class FakeClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void sleep_for(std::chrono::nanoseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
      if (duration.count() > 0) now_ += duration;
    }
    // Lets the threads the test is waiting for make progress.
    std::this_thread::yield();
  }

  std::chrono::system_clock::time_point system_now() const override {
    std::lock_guard lock(mutex_);
    return system_now_;
  }

  void advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }
  void set_now(std::chrono::nanoseconds now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }
  void set_system_now(std::chrono::system_clock::time_point time) {
    std::lock_guard lock(mutex_);
    system_now_ = time;
  }
  // Wall-clock time as a Unix time in seconds (negative: before 1970).
  void set_unix_seconds(int64_t seconds) {
    set_system_now(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
  }

  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::nanoseconds now_{0};
  std::chrono::system_clock::time_point system_now_{std::chrono::seconds(1700000000)};
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace vostrel
