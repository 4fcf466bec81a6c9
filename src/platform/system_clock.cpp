/*
 * Backs the Clock interface with the standard steady and system clocks, and system_clock() hands
 * every caller the same instance.
 */
#include <thread>

#include "platform/clock.h"

namespace vostrel {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    // Zero or negative durations return at once without sleeping.
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace vostrel
