/*
 * Checks the control bar's slide in two layers: slide_geometry turns a display and a
 * SlideAnimation into a bar width, a centered x, a hidden y above the display, a shown y inside it
 * and a step, and slide_in_positions and slide_out_positions walk between the two y values by that
 * step. slide_in_window and slide_out_window then drive a fake window and clock through those
 * positions, recording every call in one shared log, and stop at the first failing call with its
 * text.
 */
#include <gtest/gtest.h>

#include <limits>

#include "fakes/app_fixture.h"
#include "window/slide.h"

namespace vostrel {
namespace {

using fakes::CallLog;
using fakes::FakeClock;
using fakes::FakeWindow;

// Limits for the saturation cases: geometry that would overflow int32_t is clamped to these.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

struct GeometryCase {
  const char* name;
  CurrentDisplay display;
  int32_t width, x, hidden_y, shown_y, step;
  std::vector<int32_t> slide_in;
};

class SlideGeometryTable : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(SlideGeometryTable, PlacesTheBarAndStepsItDownAndUp) {
  const GeometryCase& c = GetParam();
  // With the default animation at scale 1 the bar is 600 wide, hidden at y-60, shown at y+20 and
  // moves 8 per step; each figure is scaled with the display.
  const SlideGeometry g = slide_geometry(c.display, SlideAnimation{});
  EXPECT_EQ(g.width, c.width);
  EXPECT_EQ(g.x, c.x);
  EXPECT_EQ(g.hidden_y, c.hidden_y);
  EXPECT_EQ(g.shown_y, c.shown_y);
  EXPECT_EQ(g.step, c.step);
  // Slide-in starts one step below hidden and clamps the last position to shown: at scale 1.8 the
  // step is 14 (14.4 truncated), so 32 is followed by 36 instead of 46.
  EXPECT_EQ(slide_in_positions(g), c.slide_in);

  // The slide-out walks the same grid back from the shown position.
  std::vector<int32_t> out = slide_out_positions(g);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), c.hidden_y);
  for (size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i], out[i - 1]);
  // Computed in 64 bits so the huge-scale case, where shown kMax minus step kMax gives 0, cannot
  // overflow.
  EXPECT_EQ(out.front(), std::max<int64_t>(static_cast<int64_t>(c.shown_y) - c.step, c.hidden_y));
}

// At 1.25 the width is 750 and x is (1920-750)/2 = 585; odd margins truncate toward zero,
// (1365-600)/2 = 382 and (501-600)/2 = -49; at 0.1 the step of 0.8 still becomes 1, so the walk
// ends; at 1e12 sizes saturate to kMax and hidden to kMin, giving kMin+kMax = -1, then kMax-1,
// then kMax; at the kMin origin hidden y saturates to kMin.
INSTANTIATE_TEST_SUITE_P(Displays, SlideGeometryTable,
                         ::testing::Values(GeometryCase{"hd_at_1",
                                                        {0, 0, 1920, 1080, 1.0},
                                                        600,
                                                        660,
                                                        -60,
                                                        20,
                                                        8,
                                                        {-52, -44, -36, -28, -20, -12, -4, 4, 12, 20}},
                                           GeometryCase{"hd_at_1_25",
                                                        {0, 0, 1920, 1080, 1.25},
                                                        750,
                                                        585,
                                                        -75,
                                                        25,
                                                        10,
                                                        {-65, -55, -45, -35, -25, -15, -5, 5, 15, 25}},
                                           GeometryCase{"hd_at_1_1",
                                                        {0, 0, 1920, 1080, 1.1},
                                                        660,
                                                        630,
                                                        -66,
                                                        22,
                                                        8,
                                                        {-58, -50, -42, -34, -26, -18, -10, -2, 6, 14, 22}},
                                           GeometryCase{"large_at_1_8",
                                                        {0, 0, 2880, 1800, 1.8},
                                                        1080,
                                                        900,
                                                        -108,
                                                        36,
                                                        14,
                                                        {-94, -80, -66, -52, -38, -24, -10, 4, 18, 32, 36}},
                                           GeometryCase{"odd_width",
                                                        {0, 0, 1365, 768, 1.0},
                                                        600,
                                                        382,
                                                        -60,
                                                        20,
                                                        8,
                                                        {-52, -44, -36, -28, -20, -12, -4, 4, 12, 20}},
                                           GeometryCase{"narrower_than_bar",
                                                        {0, 0, 501, 400, 1.0},
                                                        600,
                                                        -49,
                                                        -60,
                                                        20,
                                                        8,
                                                        {-52, -44, -36, -28, -20, -12, -4, 4, 12, 20}},
                                           GeometryCase{
                                               "left_of_and_above_primary",
                                               {-1920, -200, 1920, 1080, 1.0},
                                               600,
                                               -1260,
                                               -260,
                                               -180,
                                               8,
                                               {-252, -244, -236, -228, -220, -212, -204, -196, -188, -180}},
                                           GeometryCase{"tiny_scale_still_ends",
                                                        {0, 0, 1920, 1080, 0.1},
                                                        60,
                                                        930,
                                                        -6,
                                                        2,
                                                        1,
                                                        {-5, -4, -3, -2, -1, 0, 1, 2}},
                                           GeometryCase{"huge_scale_saturates",
                                                        {0, 0, 1920, 1080, 1e12},
                                                        kMax,
                                                        (1920 - int64_t{kMax}) / 2,
                                                        kMin,
                                                        kMax,
                                                        kMax,
                                                        {-1, kMax - 1, kMax}},
                                           GeometryCase{"origin_at_the_limit",
                                                        {kMin, kMin, 1920, 1080, 1.0},
                                                        600,
                                                        kMin + 660,
                                                        kMin,
                                                        kMin + 20,
                                                        8,
                                                        {kMin + 8, kMin + 16, kMin + 20}}),
                         [](const auto& info) { return std::string(info.param.name); });

// log is declared first because the clock and the window both record into it and are built from
// it.
struct SlideFixture : ::testing::Test {
  CallLog log;
  FakeClock clock{&log};
  FakeWindow window{"main", log};
};

TEST_F(SlideFixture, SlideInShowsFocusesThenMovesWithAPauseAfterEveryMove) {
  window.display = CurrentDisplay{0, 0, 1920, 1080, 1.0};
  // Show and focus come before any move, and every move, the last one to 20 included, is followed
  // by a 10 ms pause.
  ASSERT_TRUE(slide_in_window(window, SlideAnimation{}, clock));
  CallLog expected{"main.show", "main.focus"};
  for (int y = -52; y <= 20; y += 8) {
    expected.push_back("main.move 660," + std::to_string(y));
    expected.push_back("sleep 10ms");
  }
  EXPECT_EQ(log, expected);
}

TEST_F(SlideFixture, SlideOutMovesUpThenHides) {
  window.display = CurrentDisplay{0, 0, 1920, 1080, 1.0};
  ASSERT_TRUE(slide_out_window(window, SlideAnimation{}, clock));
  // Slide-out starts one step above shown, at 12, ends at hidden -60, and hides only after the
  // last pause.
  CallLog expected;
  for (int y = 12; y >= -60; y -= 8) {
    expected.push_back("main.move 660," + std::to_string(y));
    expected.push_back("sleep 10ms");
  }
  expected.push_back("main.hide");
  EXPECT_EQ(log, expected);
}

TEST_F(SlideFixture, WithoutADisplayTheSlidesOnlyShowOrHide) {
  for (bool query_fails : {false, true}) {
    log.clear();
    window.display.reset();
    // A missing display and a failing display query are treated alike: both slides still succeed
    // with a bare show or hide.
    if (query_fails) window.failures.set("current_display", "no monitor");
    ASSERT_TRUE(slide_in_window(window, SlideAnimation{}, clock));
    ASSERT_TRUE(slide_out_window(window, SlideAnimation{}, clock));
    EXPECT_EQ(log, (CallLog{"main.show", "main.hide"}));
  }
}

struct FailureCase {
  const char* failing_op;
  bool slide_in;
  CallLog expected;
};

TEST_F(SlideFixture, TheFirstFailedStepEndsTheSlideWithItsText) {
  const std::vector<FailureCase> cases{
      {"show", true, {"main.show"}},
      {"focus", true, {"main.show", "main.focus"}},
      {"move", true, {"main.show", "main.focus", "main.move 660,-52"}},
      {"move", false, {"main.move 660,12"}},
      {"hide", false, {}},
  };
  // Each failing call is still logged, so the log ends with the refused call: a failed first move
  // in is the move to -52, and out the move to 12.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failing_op) + (c.slide_in ? " in" : " out"));
    log.clear();
    // Clears the failure from the previous case so only one operation fails each time.
    window.failures = {};
    window.failures.set(c.failing_op, std::string(c.failing_op) + " refused");
    window.display = CurrentDisplay{0, 0, 1920, 1080, 1.0};
    Status result = c.slide_in ? slide_in_window(window, SlideAnimation{}, clock)
                               : slide_out_window(window, SlideAnimation{}, clock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string(c.failing_op) + " refused");
    CallLog expected = c.expected;
    // A failing hide comes after the whole move sequence, so its expected log is built here rather
    // than written in the table.
    if (std::string(c.failing_op) == "hide") {
      for (int y = 12; y >= -60; y -= 8) {
        expected.push_back("main.move 660," + std::to_string(y));
        expected.push_back("sleep 10ms");
      }
      expected.push_back("main.hide");
    }
    EXPECT_EQ(log, expected);
  }
}

}  // namespace
}  // namespace vostrel
