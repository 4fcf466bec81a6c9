#include "recorder/video_grid.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vostrel {
namespace {

using namespace std::chrono_literals;

struct GridCase {
  std::string name;
  uint32_t fps;
  std::optional<int64_t> last;  // slot written last
  std::chrono::nanoseconds at;  // grab instant or tick
  int64_t picture;              // picture_slot(at)
  std::optional<int64_t> repeat;  // repeat_slot(at)
};

class VideoGridSlots : public ::testing::TestWithParam<GridCase> {};

TEST_P(VideoGridSlots, PutsANewPictureInTheNearestFreeSlotAndTheHeldOneInTheSlotPassed) {
  const GridCase& c = GetParam();
  VideoGrid grid(c.fps);
  if (c.last) grid.record_written(*c.last);
  EXPECT_EQ(grid.picture_slot(c.at), c.picture);
  EXPECT_EQ(grid.repeat_slot(c.at), c.repeat);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoGridSlots,
    ::testing::Values(
        // Grabbed before the start: slot 0; a first tick has no slot passed.
        GridCase{"BeforeTheStart", 30, std::nullopt, -5ms, 0, std::nullopt},
        // 40 ms at 30 fps lies nearest to slot 1; the slot passed is 0.
        GridCase{"NearestBelow", 30, std::nullopt, 40ms, 1, 0},
        // 55 ms lies nearest to slot 2.
        GridCase{"NearestAbove", 30, std::nullopt, 55ms, 2, 0},
        // Slot 1 is written: the picture takes the next; the held one has no slot.
        GridCase{"Taken", 30, 1, 40ms, 2, std::nullopt},
        // A tick a little before its deadline (whole nanoseconds) still counts in slot 2.
        GridCase{"TickJustBeforeItsSlot", 30, 0, 66'666'000ns, 2, 1},
        // 60 fps, 1 s: slot 60, the held picture in 59.
        GridCase{"SixtyFps", 60, 10, 1s, 60, 59},
        // 0 fps counts as 1.
        GridCase{"ZeroFps", 0, std::nullopt, 2400ms, 2, 1}),
    [](const auto& info) { return info.param.name; });

struct HeldCase {
  std::string name;
  std::optional<int64_t> last;  // slot written last
  int64_t picture;              // the new picture's slot
  std::chrono::nanoseconds now;  // the tick
  int64_t first_held;           // held_slots_before(picture, now).first
};

class VideoGridHeld : public ::testing::TestWithParam<HeldCase> {};

TEST_P(VideoGridHeld, KeepsTheHeldPictureInTheSlotsANewOneSkipsButMakesUpNoLateTick) {
  const HeldCase& c = GetParam();
  VideoGrid grid(30);
  if (c.last) grid.record_written(*c.last);
  EXPECT_EQ(grid.held_slots_before(c.picture, c.now), std::make_pair(c.first_held, c.picture));
}

// 30 fps: slot k begins at k x 33.3 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoGridHeld,
    ::testing::Values(
        // The first picture leaves nothing to hold: the ticks before it wrote the blank one.
        HeldCase{"FirstPicture", std::nullopt, 3, 110ms, 3},
        HeldCase{"NextSlot", 4, 5, 180ms, 5},
        // Grabbed late in slot 5: slot 5 keeps the held picture.
        HeldCase{"OneSlotBetween", 4, 6, 190ms, 5},
        // The capture stalled: the tick in slot 118 takes a picture for 119.
        HeldCase{"AfterACaptureStall", 116, 119, 3953ms, 117},
        // The tick came 100 ms late (in slot 34): slot 31 passed with no tick and stays
        // empty, 32 is held.
        HeldCase{"LateTick", 30, 33, 1138ms, 32}),
    [](const auto& info) { return info.param.name; });

struct PhaseCase {
  std::string name;
  std::vector<std::chrono::nanoseconds> grabs;  // since the start, in order
  std::chrono::nanoseconds offset;              // offset() after them
};

class GrabPhaseFollows : public ::testing::TestWithParam<PhaseCase> {};

// 60 fps: a slot of 16 666 666 ns, steps of at most 260 416 ns.
TEST_P(GrabPhaseFollows, MovesTowardsEachGrabByAtMostA64thOfASlot) {
  const PhaseCase& c = GetParam();
  GrabPhase phase(16'666'666ns);
  for (std::chrono::nanoseconds grabbed : c.grabs) phase.add(grabbed);
  EXPECT_EQ(phase.offset(), c.offset);
}

// Grabs in consecutive slots, each run of them at its phase.
struct Run {
  std::vector<std::chrono::nanoseconds> phases;  // of the grabs of one round
  int rounds;
};
std::vector<std::chrono::nanoseconds> grabs_of(const std::vector<Run>& runs) {
  std::vector<std::chrono::nanoseconds> grabs;
  for (const Run& run : runs) {
    for (int k = 0; k < run.rounds; ++k) {
      for (std::chrono::nanoseconds p : run.phases) {
        grabs.push_back(static_cast<int64_t>(grabs.size()) * 16'666'666ns + p);
      }
    }
  }
  return grabs;
}

INSTANTIATE_TEST_SUITE_P(Cases, GrabPhaseFollows,
                         ::testing::Values(
                             // The start is a grab instant.
                             PhaseCase{"NoGrabYet", {}, 0ns},
                             PhaseCase{"ACloseGrabIsMet", {100'000ns}, 100'000ns},
                             PhaseCase{"ALateGrabMovesOneStep", {5ms}, 260'416ns},
                             PhaseCase{"AnEarlyGrabMovesOneStep", {-5ms}, -260'416ns},
                             // Counted from the slot the grab lies nearest to.
                             PhaseCase{"ThreeSlotsLaterAndALittle", {3 * 16'666'666ns + 50'000ns}, 50'000ns},
                             PhaseCase{"MoreThanHalfASlotLateReadsAsEarly", {10ms}, -260'416ns},
                             PhaseCase{"MoreThanHalfASlotEarlyReadsAsLate", {-9ms}, 260'416ns},
                             // The start grab came 7 ms late: the grabs' phase is found and kept.
                             PhaseCase{"FindsTheGrabsPhase", grabs_of({{{-7ms}, 40}}), -7ms},
                             // One grab in five 8 ms late.
                             PhaseCase{"KeepsItThroughLateGrabs",
                                       grabs_of({{{-7ms, -7ms, -7ms, -7ms, 1ms}, 20}}), -7ms + 260'416ns},
                             // 9 ms late, more than half a slot: read as early.
                             PhaseCase{"AGrabLateByMoreThanHalfASlotPullsBack",
                                       grabs_of({{{-7ms, -7ms, -7ms, -7ms, 2ms}, 20}}), -7ms - 260'416ns},
                             // Not wrapped onto a slot: the ticks set by it never jump.
                             PhaseCase{"GoesOnPastHalfASlot", grabs_of({{{-7ms}, 40}, {{-9ms}, 20}}), -9ms}),
                         [](const auto& info) { return info.param.name; });

TEST(VideoGrid, SlotTimesAreWholeHundredNanosecondUnitsOfTheExactFrameTimes) {
  VideoGrid grid(30);
  EXPECT_EQ(grid.time_of(0), 0);
  EXPECT_EQ(grid.time_of(1), 333333);
  EXPECT_EQ(grid.time_of(3), 1000000);
  EXPECT_EQ(grid.duration_of(2), 333334);
  // An hour at 60 fps keeps its exact time.
  EXPECT_EQ(VideoGrid(60).time_of(216000), 36'000'000'000);
}

}  // namespace
}  // namespace vostrel
