/*
 * Checks how a monitor being recorded is found again after the display list changes.
 * follow_display picks one display from a list, given the id followed so far and the area it had.
 * MonitorTracker wraps that choice and keeps the last area and id across updates and across failed
 * queries. The table fixes the order of preference: the id first, then the largest overlap with
 * the old area, then the same origin, then list order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/display_list.h"
#include "platform/monitor_tracker.h"

namespace vostrel {
namespace {

// The id comes from display_id_from_name, so a case can name the followed monitor and have the ids
// match.
Display monitor(const std::string& name, int32_t x, int32_t y, uint32_t width, uint32_t height) {
  Display d;
  d.name = name;
  d.id = display_id_from_name(name);
  d.x = x;
  d.y = y;
  d.width = width;
  d.height = height;
  return d;
}

struct FollowCase {
  const char* name;
  std::vector<Display> displays;
  std::optional<std::string> followed;  // the name of the monitor followed so far
  MonitorHandle area;                   // where it was
  std::optional<std::string> expected;  // the display followed now; none: gone
};
// Lets gtest label each case by its name instead of printing the struct's bytes.
void PrintTo(const FollowCase& c, std::ostream* os) {
  *os << c.name;
}

class FollowDisplay : public ::testing::TestWithParam<FollowCase> {};

TEST_P(FollowDisplay, TakesTheNameThenTheMostOfTheAreaThenTheOrigin) {
  const FollowCase& c = GetParam();
  std::optional<uint32_t> id;
  // With no followed name the id stays empty, so only the area decides.
  if (c.followed) id = display_id_from_name(*c.followed);
  std::optional<Display> now = follow_display(c.displays, id, c.area);
  // On a mismatch the message shows which display was chosen, or gone.
  ASSERT_EQ(now.has_value(), c.expected.has_value()) << (now ? now->name : "gone");
  if (now) {
    EXPECT_EQ(now->name, *c.expected);
  }
}

// In the even split both halves overlap 960x1080 of the old area, so LEFT wins by sitting at 0,0
// though it is listed second. In the equal-cover case UP and DOWN each overlap 1820x540 and
// neither starts at 0,0, so list order decides. A monitor that only touches the old area's edge
// counts as no overlap.
INSTANTIATE_TEST_SUITE_P(
    Cases, FollowDisplay,
    ::testing::Values(
        FollowCase{"moved and resized, followed by its name",
                   {monitor("A", 0, 0, 1920, 1080), monitor("B", 1920, 0, 1280, 720)},
                   "B",
                   {0, 0, 1920, 1080},
                   "B"},
        FollowCase{"replaced by another name over the same area",
                   {monitor("BIG", 0, 0, 1920, 1080)},
                   "screen",
                   {0, 0, 1920, 1080},
                   "BIG"},
        FollowCase{"split in halves: the one at the same origin",
                   {monitor("RIGHT", 960, 0, 960, 1080), monitor("LEFT", 0, 0, 960, 1080)},
                   "screen",
                   {0, 0, 1920, 1080},
                   "LEFT"},
        FollowCase{"split unevenly: the one covering most",
                   {monitor("LEFT", 0, 0, 640, 1080), monitor("RIGHT", 640, 0, 1280, 1080)},
                   "screen",
                   {0, 0, 1920, 1080},
                   "RIGHT"},
        FollowCase{"equal cover, neither at the origin: the first",
                   {monitor("UP", 100, -540, 1920, 1080), monitor("DOWN", 100, 540, 1920, 1080)},
                   "screen",
                   {0, 0, 1920, 1080},
                   "UP"},
        FollowCase{
            "joined into one", {monitor("BOTH", 0, 0, 3840, 1080)}, "RIGHT", {1920, 0, 1920, 1080}, "BOTH"},
        FollowCase{"only monitors beside it: gone",
                   {monitor("LEFT", 0, 0, 960, 1080)},
                   "RIGHT",
                   {960, 0, 960, 1080},
                   std::nullopt},
        FollowCase{"no monitor at all: gone", {}, "screen", {0, 0, 1920, 1080}, std::nullopt},
        FollowCase{"not yet named: by its area",
                   {monitor("A", 0, 0, 1920, 1080), monitor("B", 1920, 0, 1920, 1080)},
                   std::nullopt,
                   {1920, 0, 1920, 1080},
                   "B"}));

// A single monitor named screen that matches the tracker's starting area exactly.
std::vector<Display> screen_only() {
  return {monitor("screen", 0, 0, 1920, 1080)};
}

TEST(MonitorTracker, KeepsItsPlaceThroughAFailedQueryAndFollowsTheAnswerAfterIt) {
  MonitorTracker tracker(MonitorHandle{0, 0, 1920, 1080});
  EXPECT_EQ(tracker.update(screen_only()), (MonitorHandle{0, 0, 1920, 1080}));
  EXPECT_FALSE(tracker.query_failed());

  // update takes either a display list or a failed result; on a failure it answers the last known
  // area.
  EXPECT_EQ(tracker.update(fail("XRRGetMonitors: BadImplementation")), (MonitorHandle{0, 0, 1920, 1080}))
      << "a refused query is no loss of the monitor";
  EXPECT_TRUE(tracker.query_failed()) << "so that the capture asks again";

  // The next answer has the same monitor moved: it is still followed by name.
  std::vector<Display> moved = {monitor("other", 0, 0, 1920, 1080), monitor("screen", 1920, 0, 1280, 720)};
  // other sits exactly on the old area, so only the name keeps the tracker on screen at its new
  // place.
  EXPECT_EQ(tracker.update(moved), (MonitorHandle{1920, 0, 1280, 720}));
  EXPECT_FALSE(tracker.query_failed());
}

TEST(MonitorTracker, FindsAMonitorAgainWhereTheGoneOneWas) {
  MonitorTracker tracker(MonitorHandle{960, 0, 960, 1080});
  const std::vector<Display> halves = {monitor("LEFT", 0, 0, 960, 1080), monitor("RIGHT", 960, 0, 960, 1080)};
  EXPECT_EQ(tracker.update(halves), (MonitorHandle{960, 0, 960, 1080}));
  // RIGHT no longer exists and LEFT only touches its old area, so nothing is followed.
  EXPECT_EQ(tracker.update(std::vector<Display>{halves[0]}), std::nullopt) << "RIGHT removed";
  EXPECT_EQ(tracker.update(fail("refused")), std::nullopt) << "a failed query brings nothing back";
  // NEW overlaps the remembered area 960..1920 by 960 pixels of width while LEFT overlaps none, so
  // the old area finds it despite the new name.
  EXPECT_EQ(tracker.update(std::vector<Display>{halves[0], monitor("NEW", 900, 0, 1020, 1080)}),
            (MonitorHandle{900, 0, 1020, 1080}))
      << "a monitor over the old area, under another name";
}

TEST(MonitorTracker, ReturnsToTheFirstNameAfterAReplacementEnds) {
  MonitorTracker tracker(MonitorHandle{0, 0, 1920, 1080});
  EXPECT_EQ(tracker.update(screen_only()), (MonitorHandle{0, 0, 1920, 1080}));
  // BIG replaces screen on the same area, and from here on the tracker follows BIG's name.
  EXPECT_EQ(tracker.update(std::vector<Display>{monitor("BIG", 0, 0, 1920, 1080)}),
            (MonitorHandle{0, 0, 1920, 1080}));
  // BIG is followed now: a "screen" elsewhere does not take it over.
  EXPECT_EQ(tracker.update(
                std::vector<Display>{monitor("screen", 1920, 0, 800, 600), monitor("BIG", 0, 0, 1280, 720)}),
            (MonitorHandle{0, 0, 1280, 720}));
  // With BIG gone, the remembered area is BIG's last one, 0,0 1280x720, which this screen covers
  // fully.
  EXPECT_EQ(tracker.update(std::vector<Display>{monitor("screen", 0, 0, 1920, 1080)}),
            (MonitorHandle{0, 0, 1920, 1080}));
}

}  // namespace
}  // namespace vostrel
