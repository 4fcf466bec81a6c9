#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/capture_clock.h"

namespace vostrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr uint32_t RATE = 48000;

nanoseconds ms(double value) {
  return nanoseconds(static_cast<int64_t>(value * 1e6));
}

// A source whose frame n is captured at `start` + n / RATE (heard then, for a
// monitor), handing over `fragment_ms` at a time, each `delay(k)` ms after its
// last frame (negative: a monitor hands it over before it is heard), with the
// server's delay reading `reported(k)` (none: no timing).
struct Source {
  const char* what;
  bool monitor = false;
  double fragment_ms = 10;
  std::function<double(int)> delay;
  std::function<std::optional<double>(int, double)> reported;  // (read, true delay)
  double start_ms = 1000;
};

// Largest error (ms) of the answered instants over `seconds` of reads, from
// the read at `settle_s` on.
double worst_error_ms(const Source& s, double seconds, double settle_s = 0.5) {
  CaptureClock clock(RATE, s.monitor);
  const uint64_t frames = static_cast<uint64_t>(s.fragment_ms * RATE / 1000);
  double worst = 0;
  uint64_t total = 0;
  for (int k = 0; (total + frames) * 1000.0 / RATE < seconds * 1000; ++k) {
    total += frames;
    const double captured = s.start_ms + total * 1000.0 / RATE;
    const double delay = s.delay(k);
    const std::optional<double> reading = s.reported(k, delay);
    auto answer = clock.read(ms(captured + delay), frames,
                             reading ? std::optional<nanoseconds>(ms(*reading)) : std::nullopt);
    EXPECT_TRUE(answer.has_value()) << s.what;
    if (!answer) return 1e9;
    if (total * 1000.0 / RATE >= settle_s * 1000) {
      worst = std::max(worst, std::fabs(answer->count() / 1e6 - captured));
    }
  }
  return worst;
}

// Delivery delays that jitter up to 6 ms, with a read now and then that
// comes at once, as a loop thread woken by the server does.
double jitter(int k) {
  return k % 7 == 0 ? 0.0 : std::fmod(k * 2.3, 6.0);
}

TEST(CaptureClock, PutsEachReadAtItsCaptureHoweverTheSourceHandsItOver) {
  const auto none = [](int, double) -> std::optional<double> { return std::nullopt; };
  const auto truthful = [](int, double delay) -> std::optional<double> { return delay; };
  const Source sources[] = {
      {"10 ms fragments, no timing", false, 10, jitter, none},
      {"10 ms fragments, truthful timing", false, 10, jitter, truthful},
      // The server's reading of a source without timer-based scheduling
      // wanders by tens of milliseconds; the count does not.
      {"5 ms fragments, readings off by -80 then +116 ms", false, 5, jitter,
       [](int k, double d) -> std::optional<double> { return d + (k < 200 ? 80.0 : -116.0); }},
      {"50 ms fragments, readings that swing", false, 50, jitter,
       [](int k, double d) -> std::optional<double> { return d + 40.0 * std::sin(k * 0.7); }},
      {"2 s at once", false, 2000, [](int k) { return k % 2 ? 3.0 : 0.2; }, none},
      // A monitor hands its audio over 7 ms before its sink plays it; the
      // server says so, steadily.
      {"a monitor, 7 ms ahead", true, 10, [](int k) { return -7.0 + jitter(k) / 3; }, truthful},
      // The server counts a block on its way to the stream only once it
      // arrives: a reading taken meanwhile puts the audio that block late,
      // never early, in runs of readings that can outnumber the right ones
      // for a while.
      {"a monitor whose readings run a 2 ms block late in runs", true, 10,
       [](int k) { return -7.0 + jitter(k) / 3; },
       [](int k, double d) -> std::optional<double> { return (k / 30) % 5 >= 2 ? d - 2.0 : d; }},
  };
  for (const Source& s : sources) EXPECT_LT(worst_error_ms(s, 6), 0.5) << s.what;
}

TEST(CaptureClock, AMonitorWhoseReadingsDisagreeIsTimedByItsArrivals) {
  const Source monitor{
      "a monitor with readings all over the place", true, 10, [](int) { return -7.0; },
      [](int k, double) -> std::optional<double> { return std::fmod(k * 37.0, 200.0) - 100; }};
  // Its audio is then put at its arrival, the monitor's lead early: never
  // at one of the wild readings.
  EXPECT_NEAR(worst_error_ms(monitor, 4), 7.0, 0.5);
}

// A source that lost audio (an overrun: 100 ms never delivered) is followed
// again once the arrivals from before the loss have left the window; a new
// source after restart() is followed from its first read.
TEST(CaptureClock, FollowsALossAndStartsAfreshForANewSource) {
  CaptureClock clock(RATE, false);
  const uint64_t frames = RATE / 100;
  double captured = 0;
  auto read = [&](double delay_ms) {
    captured += 10;
    return clock.read(ms(captured + delay_ms), frames, std::nullopt).value().count() / 1e6;
  };
  for (int k = 0; k < 300; ++k) read(k % 5);
  captured += 100;  // lost
  double after_window = 0;
  for (int k = 0; k < 300; ++k) {
    const double at = read(k % 5);
    if (k * 10 > std::chrono::milliseconds(CAPTURE_CLOCK_WINDOW).count() + 10)
      after_window = std::max(after_window, std::fabs(at - captured));
  }
  EXPECT_LT(after_window, 0.5);

  clock.restart();
  captured += 5000;  // the new source starts elsewhere in time
  double worst = 0;
  for (int k = 0; k < 50; ++k) worst = std::max(worst, std::fabs(read(k == 0 ? 0 : 3) - captured));
  EXPECT_LT(worst, 0.5);
}

TEST(CaptureClock, AnswersNothingWithoutARate) {
  CaptureClock clock(0, false);
  EXPECT_FALSE(clock.read(milliseconds(10), 480, std::nullopt).has_value());
}

}  // namespace
}  // namespace vostrel
