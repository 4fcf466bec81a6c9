#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "recorder/backlog_drift.h"

namespace vostrel {
namespace {

// One mixing cycle after another: the system device delivers `sys_per_cycle`
// frames on average (a fraction carried over), the microphone 480; gives the
// frames left in the backlog after each cycle.
std::vector<size_t> run_cycles(double sys_per_cycle, size_t standing, size_t cycles) {
  BacklogDriftCorrector drift;
  std::vector<size_t> left;
  double arrived = 0;
  size_t delivered = 0;
  size_t backlog = standing;
  for (size_t c = 0; c < cycles; ++c) {
    arrived += sys_per_cycle;
    const size_t now = static_cast<size_t>(arrived) - delivered;
    delivered += now;
    backlog += now;
    const size_t take = drift.frames_to_take(backlog, 480);
    EXPECT_LE(take, 480u + 1u) << "cycle " << c;
    backlog -= std::min(take, backlog);
    left.push_back(backlog);
  }
  return left;
}

TEST(BacklogDrift, TakesUpAStandingBacklogDownToTheReserveAndNoFurther) {
  const std::vector<size_t> left = run_cycles(480, 1000, 2000);
  // The first window only watches.
  EXPECT_EQ(left[DRIFT_WINDOW_CYCLES - 1], 1000u);
  // Then one frame per 480 mixed.
  EXPECT_EQ(left[2 * DRIFT_WINDOW_CYCLES - 1], 900u);
  EXPECT_EQ(left.back(), DRIFT_RESERVE_FRAMES);
  EXPECT_EQ(*std::min_element(left.begin(), left.end()), DRIFT_RESERVE_FRAMES);
}

TEST(BacklogDrift, KeepsAFasterSystemDeviceFromFallingBehind) {
  struct Case {
    double sys_per_cycle;  // frames per 480 microphone frames
    size_t standing;
  };
  // 0.04 % and 0.1 % fast, like two real devices; a slower one; the same rate.
  const Case cases[] = {{480 * 1.0004, 0}, {480 * 1.001, 300}, {480 * 0.999, 600}, {480, 0}};
  for (const Case& c : cases) {
    // A minute of cycles: without correction 0.1 % fast grows by 2880 frames.
    const std::vector<size_t> left = run_cycles(c.sys_per_cycle, c.standing, 6000);
    const size_t worst = *std::max_element(left.end() - 3000, left.end());
    EXPECT_LE(worst, DRIFT_RESERVE_FRAMES + 2 * 480) << c.sys_per_cycle;
  }
}

TEST(BacklogDrift, NeverTakesMoreThanTheBacklogHoldsOrFromShortBlocks) {
  // 900 frames stand above the reserve: drift, taken up slowly.
  BacklogDriftCorrector drift;
  for (size_t c = 0; c < DRIFT_WINDOW_CYCLES; ++c) EXPECT_EQ(drift.frames_to_take(1620, 480), 480u);
  EXPECT_EQ(drift.take_jump(), 0u);
  EXPECT_EQ(drift.frames_to_take(480, 480), 480u);   // nothing beyond this block
  EXPECT_EQ(drift.frames_to_take(1620, 100), 100u);  // a short block waits for its share
  EXPECT_EQ(drift.frames_to_take(300, 480), 480u);   // short: the hold value fills in
  EXPECT_EQ(drift.frames_to_take(1620, 960), 962u);
}

// The microphone lost 100 ms that the system sound still has: the system
// sound would stay that late while 0.2 % took it up (50 s); it is dropped at
// once after one window, down to the reserve, and nothing is squeezed.
TEST(BacklogDrift, DropsABacklogThatJumpedAtOnce) {
  BacklogDriftCorrector drift;
  const size_t standing = DRIFT_RESERVE_FRAMES + 4800;
  for (size_t c = 0; c < DRIFT_WINDOW_CYCLES; ++c) {
    EXPECT_EQ(drift.take_jump(), 0u);
    EXPECT_EQ(drift.frames_to_take(standing + 480, 480), 480u);
  }
  EXPECT_EQ(drift.take_jump(), 4800u);
  EXPECT_EQ(drift.take_jump(), 0u);  // answered once
  EXPECT_EQ(drift.frames_to_take(DRIFT_RESERVE_FRAMES + 480, 480), 480u);
}

// Timed cycles whose system sound stands `lag` frames behind the
// microphone (negative: ahead) up to cycle `from`, then `lag_after`; the
// corrector's mends are applied as the mixer applies them. Gives the lag
// after each cycle and when each mend came.
struct TimedRun {
  std::vector<int64_t> lag;
  std::vector<std::pair<size_t, int64_t>> mends;  // (cycle, frames: + dropped, - silence)
};
TimedRun run_timed(int64_t lag_before, size_t from, int64_t lag_after, size_t cycles) {
  BacklogDriftCorrector drift;
  TimedRun run;
  int64_t lag = lag_before;
  for (size_t c = 0; c < cycles; ++c) {
    if (c == from) lag += lag_after - lag_before;
    if (const size_t jump = drift.take_jump()) {
      lag -= static_cast<int64_t>(jump);
      run.mends.emplace_back(c, static_cast<int64_t>(jump));
    }
    if (const size_t silence = drift.take_silence()) {
      lag += static_cast<int64_t>(silence);
      run.mends.emplace_back(c, -static_cast<int64_t>(silence));
    }
    const int64_t backlog = 960 + std::max<int64_t>(lag, 0);
    const size_t take = drift.frames_to_take(static_cast<size_t>(backlog), 480, backlog - 480 - lag);
    lag -= static_cast<int64_t>(take) - 480;
    run.lag.push_back(lag);
  }
  return run;
}

// The microphone's capture instants step (a machine busy as the recording
// began made its first ones late): the system sound then stands a jump
// behind or ahead of it from a cycle on, wherever that falls in a window.
// Two quarters of a window later it is taken up at once and whole; a lag
// within a jump is left to the slow correction or to nothing (10 ms ahead
// is left alone: nothing can be taken for it).
TEST(BacklogDrift, TakesUpATimedJumpWholeWithinHalfAWindow) {
  struct Case {
    int64_t lag;  // frames, from cycle `from` on
    size_t from;
    bool mended;
  };
  for (const Case c : {Case{-1344, 0, true}, Case{-1344, 60, true}, Case{-1344, 130, true}, Case{1344, 50, true},
                       Case{1344, 170, true}, Case{-480, 60, false}, Case{4800, 10, true},
                       Case{-1440, 0, true}, Case{-480, 0, false}}) {
    const TimedRun run = run_timed(0, c.from, c.lag, 6 * DRIFT_WINDOW_CYCLES);
    if (!c.mended) {
      EXPECT_TRUE(run.mends.empty()) << c.lag << " from " << c.from;
      continue;
    }
    ASSERT_EQ(run.mends.size(), 1u) << c.lag << " from " << c.from;
    EXPECT_LE(run.mends[0].first, c.from + 3 * DRIFT_QUARTER_CYCLES) << c.lag << " from " << c.from;
    // Whole: no more than a frame is left.
    EXPECT_LE(std::abs(run.lag.back()), 1) << c.lag << " from " << c.from;
  }
}

// Timed, behind a system device 0.03 % fast (a null sink's monitor): the
// lag is taken up whole each window, so over a minute it stays near none.
// Kept down to a 1 ms reserve, the system sound stood 1-1.5 ms late for good.
TEST(BacklogDrift, KeepsATimedFastSystemDeviceInStep) {
  BacklogDriftCorrector drift;
  double lag = 0;
  double sum = 0, worst = 0;
  constexpr size_t cycles = 6000;
  for (size_t c = 0; c < cycles; ++c) {
    lag += 480 * 0.0003;
    const auto whole = static_cast<int64_t>(lag);
    const int64_t backlog = 960 + whole;
    const size_t take = drift.frames_to_take(static_cast<size_t>(backlog), 480, backlog - 480 - whole);
    lag -= static_cast<double>(take) - 480;
    if (c >= cycles / 2) {
      sum += lag;
      worst = std::max(worst, lag);
    }
  }
  EXPECT_LT(sum / (cycles / 2), 24.0);  // half a millisecond at 48000 Hz
  EXPECT_LT(worst, 48.0);
  EXPECT_EQ(drift.take_jump(), 0u);
}

// Timed, from a microphone that hands over 50 ms at a time (one mixing
// cycle in five): a lag of 4 ms is taken up within three seconds, a window
// being a second of mixed audio. Counted in cycles, the window was five
// seconds long, and the monitor's drift built up 2 ms in each. A system
// sound 4 ms ahead is given back as fast (taken fewer, stretched): left
// alone, it stood early for good.
TEST(BacklogDrift, TakesUpATimedLagOrLeadWithinSecondsWhateverTheBlockLength) {
  for (const int64_t start_lag : {int64_t{192}, int64_t{-192}}) {
    BacklogDriftCorrector drift;
    int64_t lag = start_lag;
    int64_t taken = 0;
    for (int call = 0; call < 60; ++call) {  // three seconds of 50 ms blocks
      const int64_t backlog = 4800 + std::max<int64_t>(lag, 0);
      const size_t take = drift.frames_to_take(static_cast<size_t>(backlog), 2400, backlog - 2400 - lag, true);
      taken += static_cast<int64_t>(take) - 2400;
      lag -= static_cast<int64_t>(take) - 2400;
    }
    EXPECT_NEAR(static_cast<double>(taken), static_cast<double>(start_lag), 2.0) << start_lag;
    EXPECT_EQ(drift.take_jump(), 0u);
    EXPECT_EQ(drift.take_silence(), 0u);
  }
}

}  // namespace
}  // namespace vostrel
