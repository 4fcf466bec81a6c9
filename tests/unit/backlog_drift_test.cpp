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

// Timed, the system sound 30 ms ahead of the microphone for a whole window
// (its frames captured after the mixed audio exceed what is left): silence
// goes before it at once, as much as it stands ahead; 10 ms ahead is left
// alone. Nothing could be taken for it, and it stood ahead for the rest of
// the recording.
TEST(BacklogDrift, PutsSilenceBeforeASystemSoundThatJumpedAhead) {
  for (const size_t ahead : {size_t{1440}, size_t{480}}) {
    BacklogDriftCorrector drift;
    for (size_t c = 0; c < DRIFT_WINDOW_CYCLES; ++c) {
      EXPECT_EQ(drift.take_silence(), 0u);
      // 480 left after the block, 480 + `ahead` of them newer than it.
      EXPECT_EQ(drift.frames_to_take(960, 480, static_cast<int64_t>(480 + ahead)), 480u);
    }
    EXPECT_EQ(drift.take_silence(), ahead > DRIFT_JUMP_FRAMES ? ahead : 0u) << ahead;
    EXPECT_EQ(drift.take_silence(), 0u);  // answered once
    EXPECT_EQ(drift.take_jump(), 0u);
  }
}

}  // namespace
}  // namespace vostrel
