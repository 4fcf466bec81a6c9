#pragma once

// Time for the recording engine. The real clock is std::chrono; tests use a
// fake that advances only when told, so loops can be driven tick by tick.

#include <chrono>

namespace vostrel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary origin. Any thread; never blocks.
  virtual std::chrono::nanoseconds now() const = 0;
  // Blocks the calling thread for `duration` (a fake advances its time).
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // Wall-clock time, for file names. Any thread; never blocks.
  virtual std::chrono::system_clock::time_point system_now() const = 0;
};

// The process's real clock (steady_clock, system_clock, this_thread::sleep_for).
Clock& system_clock();

}  // namespace vostrel
