/*
 * Drives setup_app against a fake shell and checks the order of its side effects: the tray is
 * built first (items, menu, icon), then the three state objects are managed, then the default
 * shortcuts are registered. A failure at any step stops the rest and keeps what earlier steps did.
 * keep_running_after_setup reports the error through the diagnostics sink and keeps the program
 * alive only if the tray exists. The TrayEvents fixture runs a successful setup, then feeds icon
 * clicks and menu ids to the handlers stored in the fake tray's spec.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "common/diagnostics.h"
#include "fakes/app_fixture.h"
#include "lib/setup.h"
#include "lib/tray_handlers.h"

namespace vostrel {
namespace {

using fakes::CallLog;
using Kind = TrayIconEvent::Kind;

// Expected tray calls: the quit item is created before the show item, yet the menu appends show
// first, so the menu reads show, quit; the icon comes last with the tooltip as its text.
const CallLog kTrayBuild{"tray.item quit Quit", "tray.item show Show", "tray.menu",
                         "tray.append show",    "tray.append quit",    "tray.icon Vostrel"};
const CallLog kShortcuts{"shortcut.register Alt+M", "shortcut.register Alt+P", "shortcut.register Alt+E"};
const std::vector<std::string> kManaged{"WindowStateManager", "RecordingState", "AnnotationSettings"};

// Takes the left log by value and appends the right, so kTrayBuild + kShortcuts leaves both
// constants untouched.
CallLog operator+(CallLog a, const CallLog& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Collects diagnostic lines for one test.
struct CapturedDiagnostics {
  // Declared before previous so the vector exists before the sink that writes into it is
  // installed.
  std::vector<std::string> lines;
  DiagnosticsSink previous =
      set_diagnostics_sink([this](std::string_view line) { lines.emplace_back(line); });
  // Puts the earlier sink back so captured lines do not reach later tests.
  ~CapturedDiagnostics() { set_diagnostics_sink(previous); }
};

TEST(SetupApp, BuildsTheTrayManagesTheStateAndRegistersTheDefaultsInOrder) {
  fakes::AppFixture f;
  SetupOutcome outcome = setup_app(f.app);
  ASSERT_TRUE(outcome.status);
  EXPECT_TRUE(outcome.tray_built);
  EXPECT_EQ(f.shell.log, kTrayBuild + kShortcuts);
  EXPECT_EQ(f.app.managed(), kManaged);
  ASSERT_TRUE(f.shell.fake_tray().spec);
  const TrayIconSpec& spec = *f.shell.fake_tray().spec;
  EXPECT_EQ(spec.tooltip, "Vostrel");
  EXPECT_EQ(spec.icon.rgba, f.app.default_icon().rgba);
  EXPECT_EQ(f.shell.fake_tray().menu->items, (std::vector<std::string>{"show", "quit"}));
  EXPECT_FALSE(f.app.window_state().is_visible());
  CapturedDiagnostics diagnostics;
  EXPECT_TRUE(keep_running_after_setup(outcome));
  EXPECT_TRUE(diagnostics.lines.empty());
}

struct SetupFailureCase {
  const char* name;
  std::function<void(fakes::FakeShell&)> script;
  CallLog expected_log;
  bool tray_built;
  std::vector<std::string> managed;
  std::string error;
};

// The icon case shows the state is managed only after the whole tray is built; the shortcut cases
// show a shortcut failure still leaves the tray and the state in place.
TEST(SetupApp, StopsAtTheFirstFailureAndKeepsWhatWasDone) {
  const std::vector<SetupFailureCase> cases{
      {"quit item",
       [](auto& s) { s.fake_tray().failures.set("item quit", "no tray"); },
       {"tray.item quit Quit"},
       false,
       {},
       "no tray"},
      {"menu",
       [](auto& s) { s.fake_tray().failures.set("menu", "no menu"); },
       {"tray.item quit Quit", "tray.item show Show", "tray.menu"},
       false,
       {},
       "no menu"},
      {"icon",
       [](auto& s) { s.fake_tray().failures.set("icon", "no icon"); },
       kTrayBuild,
       false,
       {},
       "no icon"},
      {"Alt+M held", [](auto& s) { s.fake_shortcuts().held_elsewhere["Alt+M"] = true; },
       kTrayBuild + CallLog{"shortcut.register Alt+M"}, true, kManaged,
       "Shortcut \"Alt+M\" is held by another program"},
      {"Alt+P held", [](auto& s) { s.fake_shortcuts().held_elsewhere["Alt+P"] = true; },
       kTrayBuild + CallLog{"shortcut.register Alt+M", "shortcut.register Alt+P"}, true, kManaged,
       "Shortcut \"Alt+P\" is held by another program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::AppFixture f;
    c.script(f.shell);
    SetupOutcome outcome = setup_app(f.app);
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(outcome.status.error(), c.error);
    EXPECT_EQ(outcome.tray_built, c.tray_built);
    EXPECT_EQ(f.shell.log, c.expected_log);
    EXPECT_EQ(f.app.managed(), c.managed);

    CapturedDiagnostics diagnostics;
    // The answer equals tray_built, and exactly one "setup failed: " line carries the error text.
    EXPECT_EQ(keep_running_after_setup(outcome), c.tray_built);
    EXPECT_EQ(diagnostics.lines, (std::vector<std::string>{"setup failed: " + c.error}));
  }
}

// Setup fails at its first tray call and manages nothing, yet the settings still hold their
// default brush size of 3.0 and the window state can be toggled.
TEST(SetupApp, TheStateExistsEvenWhenSetupFailedEarly) {
  fakes::AppFixture f;
  f.shell.fake_tray().failures.set("item quit", "no tray");
  (void)setup_app(f.app);
  EXPECT_EQ(f.app.annotation_settings().snapshot().brush_size, 3.0);
  EXPECT_TRUE(f.app.window_state().toggle());
}

struct TrayEvents : ::testing::Test, fakes::AppFixture {
  // Base classes are built before members, so shell already exists when the main window is added.
  std::shared_ptr<fakes::FakeWindow> main = shell.add_window("main");
  TrayEvents() {
    main->display = display(0, 0, 1920, 1080);
    EXPECT_TRUE(setup_app(app).status);
    // Drops the setup calls so each test sees only the calls its events cause.
    shell.log.clear();
  }
  void icon(Kind kind, MouseButton button, ButtonState state) {
    shell.fake_tray().spec->on_icon_event(TrayIconEvent{kind, button, state});
  }
};

TEST_F(TrayEvents, OnlyTheReleaseOfALeftClickTogglesTheBar) {
  const std::vector<TrayIconEvent> ignored{
      {Kind::click, MouseButton::left, ButtonState::down},
      {Kind::click, MouseButton::right, ButtonState::down},
      {Kind::click, MouseButton::right, ButtonState::up},
      {Kind::click, MouseButton::middle, ButtonState::up},
      {Kind::double_click, MouseButton::left, ButtonState::up},
      {Kind::enter, MouseButton::left, ButtonState::up},
      {Kind::move, MouseButton::left, ButtonState::up},
      {Kind::leave, MouseButton::left, ButtonState::up},
  };
  for (const auto& event : ignored) shell.fake_tray().spec->on_icon_event(event);
  EXPECT_TRUE(shell.log.empty());
  EXPECT_FALSE(app.window_state().is_visible());

  icon(Kind::click, MouseButton::left, ButtonState::up);
  EXPECT_TRUE(app.window_state().is_visible());
  EXPECT_TRUE(main->visible);
  icon(Kind::click, MouseButton::left, ButtonState::up);
  EXPECT_FALSE(app.window_state().is_visible());
  EXPECT_FALSE(main->visible);
  // Showing emits no event; only the hide sends window-hidden.
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].name, "window-hidden");
}

TEST_F(TrayEvents, MenuItemsShowAndQuitOthersAreIgnored) {
  for (const char* id : {"Show", "QUIT", "", "toggle_window"}) shell.fake_tray().spec->on_menu_event(id);
  EXPECT_TRUE(shell.log.empty());
  EXPECT_TRUE(recorder.calls.empty());

  shell.fake_tray().spec->on_menu_event("show");
  EXPECT_TRUE(app.window_state().is_visible());
  shell.log.clear();
  // A second show on a visible bar only focuses the main window instead of sliding it again.
  shell.fake_tray().spec->on_menu_event("show");
  EXPECT_EQ(shell.log, (CallLog{"main.focus"}));
}

TEST_F(TrayEvents, QuitFinalizesTheRecordingThenExitsWithZero) {
  shell.fake_tray().spec->on_menu_event("quit");
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"stop_recording"}));
  EXPECT_EQ(shell.log, (CallLog{"recorder.stop_recording", "shell.exit 0"}));
  EXPECT_EQ(shell.exit_code, 0);
}

}  // namespace
}  // namespace vostrel
