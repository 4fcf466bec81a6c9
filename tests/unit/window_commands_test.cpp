/*
 * Tests the window commands and the tray's show entry against fakes::AppFixture. Its shell fake
 * logs each window call, sleep and emitted event as text, so a test can compare whole call
 * sequences. slide_in_log and slide_out_log build the expected animation. Each test then checks
 * the answer text, the call log and the visible flag in app.window_state(), including when the
 * main window is missing or a shell call fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes/app_fixture.h"
#include "lib/tray_handlers.h"
#include "window/window_commands.h"

namespace vostrel {
namespace {

using fakes::CallLog;
using fakes::EmittedEvent;

// Show and focus come first, then ten moves from y -52 down to 20 in steps of 8, each followed by
// a 10 ms sleep.
CallLog slide_in_log() {
  CallLog log{"main.show", "main.focus"};
  for (int y = -52; y <= 20; y += 8) {
    log.push_back("main.move 660," + std::to_string(y));
    log.push_back("sleep 10ms");
  }
  return log;
}

// Ten moves from y 12 up to -60 in steps of 8, each with a sleep, and the window is hidden only
// after the last move.
CallLog slide_out_log() {
  CallLog log;
  for (int y = 12; y >= -60; y -= 8) {
    log.push_back("main.move 660," + std::to_string(y));
    log.push_back("sleep 10ms");
  }
  log.push_back("main.hide");
  return log;
}

CallLog operator+(CallLog a, const CallLog& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct WindowCommands : ::testing::Test, fakes::AppFixture {
  std::shared_ptr<fakes::FakeWindow> main = shell.add_window("main");
  WindowCommands() { main->display = display(0, 0, 1920, 1080); }
};

TEST_F(WindowCommands, ToggleTwiceSlidesInThenOutAndEmitsWindowHiddenOnce) {
  auto first = toggle_window(app);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "Window shown");
  // A showing toggle ends with one more focus after the slide.
  EXPECT_EQ(shell.log, slide_in_log() + CallLog{"main.focus"});
  EXPECT_TRUE(app.window_state().is_visible());

  shell.log.clear();
  auto second = toggle_window(app);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "Window hidden");
  EXPECT_EQ(shell.log, slide_out_log() + CallLog{"emit window-hidden"});
  // The hidden event is emitted once, with a null payload.
  EXPECT_EQ(shell.events, (std::vector<EmittedEvent>{{"window-hidden", nullptr}}));
  EXPECT_FALSE(app.window_state().is_visible());
}

TEST_F(WindowCommands, ToggleWithoutTheBarAnswersWindowNotFoundAndKeepsTheFlag) {
  shell.remove_window("main");
  auto answer = toggle_window(app);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Window not found");
  EXPECT_FALSE(app.window_state().is_visible());
}

// Focus fails right after show, so the slide stops there and its error becomes the answer. The
// flag was set before the slide and stays visible.
TEST_F(WindowCommands, AFailedSlideIsTheAnswerAndTheFlagStaysInverted) {
  main->failures.set("focus", "focus refused");
  auto answer = toggle_window(app);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "focus refused");
  EXPECT_TRUE(app.window_state().is_visible());
  EXPECT_EQ(shell.log, (CallLog{"main.show", "main.focus"}));
}

TEST_F(WindowCommands, FailedFollowUpStepsDoNotChangeTheAnswers) {
  // The second focus, the one after the slide, and the event emit fail. Neither changes the
  // success texts.
  main->failures.set("focus#2", "second focus refused");
  shell.emit_failure = "shell gone";
  auto shown = toggle_window(app);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "Window shown");
  auto hidden = toggle_window(app);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, "Window hidden");
}

TEST_F(WindowCommands, HideWhileHiddenAnswersAtOnceWithoutMovingOrEmitting) {
  auto answer = hide_main_window(app);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "Window hidden");
  EXPECT_TRUE(shell.log.empty());
}

TEST_F(WindowCommands, HideWhileShownSlidesOutClearsTheFlagAndEmits) {
  ASSERT_TRUE(toggle_window(app));
  shell.log.clear();
  auto answer = hide_main_window(app);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "Window hidden");
  EXPECT_EQ(shell.log, slide_out_log() + CallLog{"emit window-hidden"});
  EXPECT_FALSE(app.window_state().is_visible());
}

// The flag is cleared before the slide, so a failed move leaves it hidden even though the error is
// answered.
TEST_F(WindowCommands, AFailedHideSlideIsTheAnswerAndTheFlagStaysCleared) {
  ASSERT_TRUE(toggle_window(app));
  main->failures.set("move", "move refused");
  auto answer = hide_main_window(app);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "move refused");
  EXPECT_FALSE(app.window_state().is_visible());
}

TEST_F(WindowCommands, ShowTwiceSlidesInOnceThenOnlyFocuses) {
  handle_tray_menu_event(app, "show");
  EXPECT_EQ(shell.log, slide_in_log() + CallLog{"main.focus"});
  shell.log.clear();
  handle_tray_menu_event(app, "show");
  // A second show finds the flag set and only focuses, without sliding again.
  EXPECT_EQ(shell.log, (CallLog{"main.focus"}));
  EXPECT_TRUE(app.window_state().is_visible());
}

// The flag is set even though no window could be shown.
TEST_F(WindowCommands, ShowWithoutTheBarStillSetsTheFlag) {
  shell.remove_window("main");
  handle_tray_menu_event(app, "show");
  EXPECT_TRUE(app.window_state().is_visible());
  EXPECT_TRUE(shell.log.empty());
}

TEST_F(WindowCommands, ShowThenToggleSlidesInThenOut) {
  handle_tray_menu_event(app, "show");
  auto answer = toggle_window(app);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "Window hidden");
}

TEST_F(WindowCommands, SetWindowSizeAsksForLogicalPixelsOnly) {
  auto answer = set_window_size(app, 600, 480);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "Size updated");
  EXPECT_EQ(shell.log, (CallLog{"main.logical_size 600x480"}));
}

// Sizes must be finite, above 0 and at most 32767. 32768 and 1e300 are refused, while 32767 with a
// fractional 0.5 passes.
TEST_F(WindowCommands, SetWindowSizeRefusesSizesThatCannotBeWindows) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (auto [w, h] : std::vector<std::pair<double, double>>{
           {0, 60}, {600, -1}, {inf, 60}, {600, nan}, {32768, 60}, {600, 1e300}}) {
    auto answer = set_window_size(app, w, h);
    ASSERT_FALSE(answer) << w << "x" << h;
    EXPECT_EQ(answer.error(), "invalid window size");
  }
  EXPECT_TRUE(shell.log.empty());
  EXPECT_TRUE(set_window_size(app, 32767, 0.5));
}

// Unlike toggle, a missing window is answered as success, with this text.
TEST_F(WindowCommands, SetWindowSizeWithoutTheBarIsASuccessText) {
  shell.remove_window("main");
  auto answer = set_window_size(app, 600, 60);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "Window not found");
}

TEST_F(WindowCommands, SetWindowSizePassesTheShellsError) {
  main->failures.set("logical_size", "resize refused");
  auto answer = set_window_size(app, 600, 60);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "resize refused");
}

// With no Videos folder the answer is an error. A trailing slash does not double the separator,
// and a non-UTF-8 byte comes back as a replacement character.
TEST_F(WindowCommands, DefaultVideoDirJoinsVostrelOrAnswersUnknownPath) {
  auto none = get_default_video_dir(app);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "unknown path");

  for (const char* videos : {"/home/u/Videos", "/home/u/Videos/"}) {
    folders.videos = videos;
    auto answer = get_default_video_dir(app);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "/home/u/Videos/Vostrel");
  }
  folders.videos = std::string("/home/u/V\xff");
  EXPECT_EQ(*get_default_video_dir(app), "/home/u/V\xEF\xBF\xBD/Vostrel");
}

}  // namespace
}  // namespace vostrel
