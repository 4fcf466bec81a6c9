#pragma once

// What the sync tests play and how they find it again in a recording:
// clicks in the system sound at known steady-clock instants, each looked
// for in the file's decoded audio by its first loud sample.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "integration/mp4_readback.h"
#include "integration/road_fixture.h"

namespace vostrel::sync {

inline double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

inline void sleep_until_steady(std::chrono::nanoseconds t) {
  const std::chrono::nanoseconds now = road::steady_now();
  if (t > now) std::this_thread::sleep_for(t - now);
}

// The index of the decoded sample at `file_time` seconds (0 before the first).
inline size_t sample_at(const readback::AudioTrack& audio, double file_time) {
  const double offset = (file_time - audio.first_sample_time) * 48000;
  return offset <= 0 ? 0 : static_cast<size_t>(offset);
}

inline double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Clicks in the system sound: 50 ms of a 3 kHz tone at 0.8 from each instant added.
class ClickTrack {
 public:
  void add(std::chrono::nanoseconds heard_at) {
    std::lock_guard lock(mutex_);
    clicks_.push_back(heard_at);
  }
  road::SoundPlayer::Generator generator() {
    return [this](std::chrono::nanoseconds heard_at) -> float {
      std::lock_guard lock(mutex_);
      for (std::chrono::nanoseconds click : clicks_) {
        const double since = seconds(heard_at - click);
        if (since >= 0 && since < 0.05) return 0.8f * static_cast<float>(std::sin(2 * M_PI * 3000 * since));
      }
      return 0.0f;
    };
  }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> clicks_;
};

// Loud enough for a click's first half period; anything else the tests
// record stays far below it.
inline constexpr float CLICK_THRESHOLD = 0.1f;

// The file time of the first sample from `from` seconds on that is louder
// than a click's threshold, or -1 when there is none.
inline double first_click_after(const readback::AudioTrack& audio, double from) {
  for (size_t i = sample_at(audio, from); i < audio.left.size(); ++i) {
    if (std::fabs(audio.left[i]) > CLICK_THRESHOLD) return audio.first_sample_time + double(i) / 48000;
  }
  return -1;
}

// Threads that keep every core busy while they live, as a build does, at a
// lower priority than the recorder and the test's own painter and player:
// at the same priority the pairs moved by tens of milliseconds already
// before any stall (the painter and the player compete for the cores too).
class BusyCores {
 public:
  BusyCores() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      threads_.emplace_back([this] {
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
        volatile uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace vostrel::sync
