#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/grab_offset.h"

namespace vostrel {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr nanoseconds kPeriod = nanoseconds(1'000'000'000 / 60);

// A screen that shows frame n from its update instant on, and a capture
// that grabs once a period at the schedule's instant plus the offset,
// every grab a little late. Counts the screen frames no grab took and
// those two grabs took, over the grabs after `settle`.
struct Screen {
  nanoseconds content_period = kPeriod;
  nanoseconds phase{0};             // of the first update against the schedule
  int every = 1;                    // the screen updates once in so many of its periods
  microseconds alternate{0};        // odd frames this much late, even ones this much early
  microseconds update_late{2000};   // each update up to this late
  microseconds grab_late{3000};     // each grab up to this late
};

struct Outcome {
  int missed = 0;
  int repeated = 0;
  nanoseconds largest_offset{0};
  nanoseconds largest_step{0};
  std::vector<nanoseconds> offsets;
};

// Small steady pseudo-random numbers in [0, 1).
struct Noise {
  uint32_t state = 12345;
  double next() {
    state = state * 1664525U + 1013904223U;
    return (state >> 8) / 16777216.0;
  }
};

Outcome run(const Screen& screen, int grabs, int settle, bool placed = true) {
  Noise noise;
  GrabOffset offset(kPeriod);
  // Update instants of frames 0, 1, ... (only every `every`-th changes the screen).
  std::vector<nanoseconds> updates;
  for (int n = 0; n * screen.content_period < (grabs + 2) * kPeriod; n += screen.every) {
    const nanoseconds side = n % 2 == 1 ? nanoseconds(screen.alternate) : -nanoseconds(screen.alternate);
    updates.push_back(screen.phase + n * screen.content_period + side +
                      nanoseconds(static_cast<int64_t>(noise.next() * screen.update_late.count() * 1000)));
  }
  Outcome out;
  size_t reported = 0;
  std::optional<size_t> last_seen;
  nanoseconds current{0};
  for (int k = 0; k < grabs; ++k) {
    const nanoseconds grab = k * kPeriod + current +
                             nanoseconds(static_cast<int64_t>(noise.next() * screen.grab_late.count() * 1000));
    // The screen shows the newest update before the grab.
    std::optional<size_t> seen;
    while (reported < updates.size() && updates[reported] <= grab) {
      offset.add_update(updates[reported]);
      seen = reported++;
    }
    if (!seen && reported > 0) seen = reported - 1;
    if (k >= settle && seen && last_seen) {
      if (*seen == *last_seen) ++out.repeated;
      if (*seen > *last_seen + 1) out.missed += static_cast<int>(*seen - *last_seen - 1);
    }
    last_seen = seen;
    const nanoseconds before = current;
    current = placed ? offset.next() : nanoseconds(0);
    out.offsets.push_back(current);
    out.largest_offset = std::max(out.largest_offset, std::chrono::abs(current));
    out.largest_step = std::max(out.largest_step, std::chrono::abs(current - before));
  }
  return out;
}

struct PlaceCase {
  const char* name;
  nanoseconds phase;
  microseconds alternate{0};
  microseconds update_late{2000};
  microseconds grab_late{3000};
};
void PrintTo(const PlaceCase& c, std::ostream* os) {
  *os << c.name;
}

class GrabsBetweenUpdates : public ::testing::TestWithParam<PlaceCase> {};

// Updates at the grabs' own instants: before the offset, every late side
// took the next frame early or the same frame twice.
TEST_P(GrabsBetweenUpdates, KeepEveryFrameOfAScreenThatChangesAtTheFrameRate) {
  Screen screen;
  screen.phase = GetParam().phase;
  screen.alternate = GetParam().alternate;
  screen.update_late = GetParam().update_late;
  screen.grab_late = GetParam().grab_late;
  const Outcome fixed = run(screen, 600, 100, false);
  const Outcome placed = run(screen, 600, 100);
  EXPECT_EQ(placed.missed, 0);
  EXPECT_EQ(placed.repeated, 0);
  EXPECT_LE(placed.largest_offset, kPeriod / 4);
  EXPECT_LE(placed.largest_step, kPeriod / 32 + nanoseconds(1));
  if (std::chrono::abs(screen.phase) < kPeriod / 8) {
    EXPECT_GT(fixed.missed + fixed.repeated, 20) << "the case shows no fault without the offset";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Phases, GrabsBetweenUpdates,
    ::testing::Values(PlaceCase{"on_the_grabs", nanoseconds(0)},
                      PlaceCase{"just_before_the_grabs", -microseconds(1000)},
                      PlaceCase{"just_after_the_grabs", microseconds(1000)},
                      PlaceCase{"a_quarter_after", kPeriod / 4}, PlaceCase{"half_way", kPeriod / 2},
                      PlaceCase{"three_quarters_after", kPeriod * 3 / 4},
                      // Two updates in one interval between grabs and none in the next.
                      PlaceCase{"either_side_of_the_grabs", nanoseconds(0), microseconds(1000), microseconds(0),
                                microseconds(500)}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return info.param.name; });

TEST(GrabOffset, StaysOnTheScheduleForAScreenThatChangesNowAndThen) {
  Screen screen;
  screen.every = 30;  // twice a second, at the grabs' instants
  const Outcome out = run(screen, 600, 0);
  EXPECT_EQ(out.largest_offset, nanoseconds(0));
}

TEST(GrabOffset, GoesBackToTheScheduleWhenTheSteadyUpdatesStop) {
  GrabOffset offset(kPeriod);
  for (int k = 0; k < 200; ++k) {
    offset.add_update(k * kPeriod + microseconds(300));
    offset.next();
  }
  ASSERT_NE(offset.offset(), nanoseconds(0)) << "the steady updates did not move the grabs";
  for (int k = 0; k < 40; ++k) offset.next();  // 8 intervals without updates make it unsteady
  EXPECT_EQ(offset.offset(), nanoseconds(0));
}

// A screen a little slower than the frame rate: its phase runs through the
// whole period, and the grabs never leave their quarter of a slot.
TEST(GrabOffset, FollowsADriftingScreenWithinAQuarterOfAPeriod) {
  Screen screen;
  screen.content_period = kPeriod + kPeriod / 500;
  const Outcome placed = run(screen, 2000, 100);
  const Outcome fixed = run(screen, 2000, 100, false);
  EXPECT_LE(placed.largest_offset, kPeriod / 4);
  EXPECT_LE(placed.largest_step, kPeriod / 32 + nanoseconds(1));
  EXPECT_LT(placed.missed * 4, fixed.missed) << placed.missed << " against " << fixed.missed;
}

}  // namespace
}  // namespace vostrel
