/*
 * Tests shortcut text parsing and the X11 global shortcut service against a live X display. The
 * parsing cases check each text's modifier bits and keysym, or the exact error message it yields.
 * The fixture opens a second X connection that plays the user or another program: key() fakes
 * presses on it through XTest, and pump_until waits until the handler has recorded the expected
 * ShortcutState values. The grab tests use that same connection to hold or probe a combination, so
 * the service's refusal and release can be seen from outside.
 */
#include <gtest/gtest.h>

#include "integration/gtk_test_support.h"
#include "platform/linux/x11/global_shortcuts_x11.h"

#include <X11/keysym.h>

#include <string>
#include <vector>

namespace vostrel {
namespace {

using testing::drain_events;
using testing::pump_until;

TEST(ParseShortcut, UnderstandsThePagesTexts) {
  struct Case {
    const char* text;
    uint32_t modifiers;
    uint32_t keysym;
  };
  // The cases require the key to be whatever follows the last separator, even a space or the "+"
  // itself, and "Meta" to map to the super bit. A UTF-8 "Ö" must become XK_Odiaeresis, and a bare
  // "F9" must carry no modifiers.
  const std::vector<Case> cases{
      {"Alt+M", shortcut_alt, XK_M},
      {"Alt+P", shortcut_alt, XK_P},
      {"Ctrl+Shift+K", shortcut_ctrl | shortcut_shift, XK_K},
      {"Ctrl+Alt+Shift+1", shortcut_ctrl | shortcut_alt | shortcut_shift, XK_1},
      {"Ctrl+F5", shortcut_ctrl, XK_F5},
      {"Alt+F12", shortcut_alt, XK_F12},
      {"Alt+ArrowUp", shortcut_alt, XK_Up},
      {"Ctrl+Enter", shortcut_ctrl, XK_Return},
      {"Alt+ ", shortcut_alt, XK_space},
      {"Ctrl++", shortcut_ctrl, XK_plus},
      {"Ctrl+-", shortcut_ctrl, XK_minus},
      {"Alt+PageDown", shortcut_alt, XK_Next},
      {"Meta+E", shortcut_super, XK_E},
      {"Alt+\xC3\x96", shortcut_alt, XK_Odiaeresis},
      {"F9", 0, XK_F9},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->keysym, c.keysym) << c.text;
  }
}

TEST(ParseShortcut, NamesWhatItCannotUnderstand) {
  // "Hyper+M" reports the whole text as the unknown key, so an unrecognised modifier name is not
  // split off from the key.
  const std::vector<std::pair<const char*, std::string>> cases{
      {"", "Invalid shortcut \"\": no key"},
      {"Ctrl+", "Invalid shortcut \"Ctrl+\": no key"},
      {"Ctrl+Alt", "Invalid shortcut \"Ctrl+Alt\": no key besides the modifiers"},
      {"Alt+Nonsense", "Invalid shortcut \"Alt+Nonsense\": unknown key \"Nonsense\""},
      {"Alt+F0", "Invalid shortcut \"Alt+F0\": unknown key \"F0\""},
      {"Alt+\n", "Invalid shortcut \"Alt+\n\": unknown key \"\n\""},
      {"Hyper+M", "Invalid shortcut \"Hyper+M\": unknown key \"Hyper+M\""},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_shortcut(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error);
  }
}

struct Events {
  std::vector<ShortcutState> states;
  // The shortcut name is ignored and states are appended in arrival order, so tests compare the
  // whole sequence at once.
  ShortcutHandler handler() {
    return [this](const std::string&, ShortcutState state) { states.push_back(state); };
  }
};

class GlobalShortcutsX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::init_gtk()) GTEST_SKIP() << "no X display";
    user_ = testing::open_other_connection();
    ASSERT_TRUE(user_);
  }
  // XFlush sends the fake event immediately; otherwise it could stay buffered on the user
  // connection while the test waits.
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(user_.get(), XKeysymToKeycode(user_.get(), sym), down ? True : False, CurrentTime);
    XFlush(user_.get());
  }
  testing::XConnection user_;
};

// Counts the key presses that reach the root window before the service's
// filter takes them.
GdkFilterReturn count_presses(GdkXEvent* native, GdkEvent*, gpointer data) {
  // Returning GDK_FILTER_CONTINUE lets the counted press go on to the service's own filter.
  if (static_cast<XEvent*>(native)->type == KeyPress) ++*static_cast<int*>(data);
  return GDK_FILTER_CONTINUE;
}

TEST_F(GlobalShortcutsX11, AHeldKeyActsOnceAndItsReleaseOnce) {
  int raw_presses = 0;
  gdk_window_add_filter(gdk_get_default_root_window(), count_presses, &raw_presses);
  X11GlobalShortcuts shortcuts;
  Events events;
  ASSERT_TRUE(shortcuts.register_shortcut("Alt+M", events.handler()));

  key(XK_Alt_L, true);
  key(XK_M, true);
  ASSERT_TRUE(pump_until([&] { return !events.states.empty(); }));
  // Held: the server's auto-repeat sends more presses of M.
  ASSERT_TRUE(pump_until([&] { return raw_presses >= 4; }));
  // At least four raw presses mean auto-repeat sent at least three more, yet the handler reported
  // a single press.
  EXPECT_EQ(events.states, (std::vector<ShortcutState>{ShortcutState::pressed}));

  // The modifier goes up first; the release still matches by key.
  key(XK_Alt_L, false);
  key(XK_M, false);
  ASSERT_TRUE(pump_until([&] { return events.states.size() == 2; }));
  drain_events(user_.get());
  EXPECT_EQ(events.states, (std::vector<ShortcutState>{ShortcutState::pressed, ShortcutState::released}));

  // The next press acts again.
  key(XK_Alt_L, true);
  key(XK_M, true);
  key(XK_M, false);
  key(XK_Alt_L, false);
  ASSERT_TRUE(pump_until([&] { return events.states.size() == 4; }));
  // The filter is removed before raw_presses leaves scope, because the filter holds its address.
  gdk_window_remove_filter(gdk_get_default_root_window(), count_presses, &raw_presses);
}

TEST_F(GlobalShortcutsX11, WorksWithCapsLockOnAndIgnoresOtherModifiers) {
  X11GlobalShortcuts shortcuts;
  Events events;
  ASSERT_TRUE(shortcuts.register_shortcut("Alt+E", events.handler()));

  // Caps Lock is toggled on before the combination and off after it. The press therefore happens
  // with the lock modifier set, and later tests start with it off again.
  key(XK_Caps_Lock, true);
  key(XK_Caps_Lock, false);
  key(XK_Alt_L, true);
  key(XK_E, true);
  key(XK_E, false);
  key(XK_Alt_L, false);
  key(XK_Caps_Lock, true);
  key(XK_Caps_Lock, false);
  ASSERT_TRUE(pump_until([&] { return events.states.size() == 2; }));

  // Ctrl+Alt+E is another combination.
  key(XK_Control_L, true);
  key(XK_Alt_L, true);
  key(XK_E, true);
  key(XK_E, false);
  key(XK_Alt_L, false);
  key(XK_Control_L, false);
  drain_events(user_.get());
  // Adding Ctrl must not trigger the Alt+E handler, so the count stays at two.
  EXPECT_EQ(events.states.size(), 2u);
}

TEST_F(GlobalShortcutsX11, ACombinationHeldByAnotherProgramIsAClearErrorAndNothingStaysClaimed) {
  ::Display* other = user_.get();
  const KeyCode m = XKeysymToKeycode(other, XK_M);
  // Mod1Mask is the Alt modifier, so this grabs the same combination as "Alt+M" before the service
  // tries to.
  XGrabKey(other, m, Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  X11GlobalShortcuts shortcuts;
  Events events;
  auto refused = shortcuts.register_shortcut("Alt+M", events.handler());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Shortcut \"Alt+M\" is already taken by another program");
  // Unregistering fails, which shows the refused registration left nothing recorded.
  EXPECT_FALSE(shortcuts.unregister_shortcut("Alt+M"));

  // The process goes on and other shortcuts still work.
  ASSERT_TRUE(shortcuts.register_shortcut("Alt+P", events.handler()));
  // Registering the same text a second time is refused.
  EXPECT_FALSE(shortcuts.register_shortcut("Alt+P", events.handler()));
  auto unparsable = shortcuts.register_shortcut("Alt+Nonsense", events.handler());
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error(), "Invalid shortcut \"Alt+Nonsense\": unknown key \"Nonsense\"");

  // After the other program lets go, the combination can be claimed.
  XUngrabKey(other, m, Mod1Mask, DefaultRootWindow(other));
  XSync(other, False);
  EXPECT_TRUE(shortcuts.register_shortcut("Alt+M", events.handler()));
}

TEST_F(GlobalShortcutsX11, UnregisterReleasesTheGrabForOtherPrograms) {
  X11GlobalShortcuts shortcuts;
  Events events;
  ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+Shift+F5", events.handler()));
  ASSERT_TRUE(shortcuts.unregister_shortcut("Ctrl+Shift+F5"));
  EXPECT_FALSE(shortcuts.unregister_shortcut("Ctrl+Shift+F5"));

  ::Display* other = user_.get();
  // The counter is static because the error handler must be a captureless lambda converted to a C
  // function pointer. It is reset on each run.
  static int errors = 0;
  errors = 0;
  // The handler is swapped in only around the grab and the XSync, so an error from a grab still
  // held by the service is counted here instead of reaching the previous handler.
  auto previous = XSetErrorHandler([](::Display*, XErrorEvent*) {
    ++errors;
    return 0;
  });
  XGrabKey(other, XKeysymToKeycode(other, XK_F5), ControlMask | ShiftMask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  XSetErrorHandler(previous);
  EXPECT_EQ(errors, 0);

  key(XK_Control_L, true);
  key(XK_Shift_L, true);
  key(XK_F5, true);
  key(XK_F5, false);
  key(XK_Shift_L, false);
  key(XK_Control_L, false);
  drain_events(user_.get());
  // After unregistering, the service's handler receives nothing for Ctrl+Shift+F5, even though the
  // keys are pressed.
  EXPECT_TRUE(events.states.empty());
}

}  // namespace
}  // namespace vostrel
