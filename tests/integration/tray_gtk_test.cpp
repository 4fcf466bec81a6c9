/*
 * Integration tests that drive a GtkTray icon from a second X connection with XTest, faking
 * pointer moves, button presses and key taps, and check which icon and menu callbacks fire and in
 * what order. Each test builds the same two-item menu through build(), whose callbacks append to
 * recorded_, then runs the main loop with pump_until until the expected events have arrived. Tests
 * that need a docked icon start a Trayer as the XEmbed host first; without one the icon must stay
 * undocked. SetUp skips a test when GTK cannot start, and every later step sends its input through
 * user_.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "integration/gtk_test_support.h"
#include "integration/trayer.h"
#include "platform/linux/tray/tray_gtk.h"

#include <X11/keysym.h>

namespace vostrel {
namespace {

using testing::drain_events;
using testing::pump_until;
using testing::Trayer;

// Holds what the tray callbacks reported, in arrival order; tests reset it with `recorded_ = {}`
// before each case so that sizes count from zero.
struct Recorded {
  std::vector<TrayIconEvent> icon;
  std::vector<std::string> menu;
};

// Compares only kind, button and state, so no other field of TrayIconEvent affects the checks.
bool same(const TrayIconEvent& a, const TrayIconEvent& b) {
  return a.kind == b.kind && a.button == b.button && a.state == b.state;
}

class TrayGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::init_gtk()) GTEST_SKIP() << "no X display";
    // Fake input is sent on this separate connection rather than on the one GTK uses.
    user_ = testing::open_other_connection();
    ASSERT_TRUE(user_);
  }

  // Appends Show before Quit, an order the keyboard and pointer tests rely on. The icon is a 32x32
  // image with every byte 0x80. The callbacks capture `this`, so the tray must not be used after
  // the fixture is gone.
  void build(GtkTray& tray) {
    auto quit = tray.create_menu_item("quit", "Quit", true);
    auto show = tray.create_menu_item("show", "Show", true);
    auto menu = tray.create_menu();
    ASSERT_TRUE(quit && show && menu);
    ASSERT_TRUE((*menu)->append(*show));
    ASSERT_TRUE((*menu)->append(*quit));
    TrayIconSpec spec;
    spec.menu = *menu;
    spec.tooltip = "Vostrel";
    spec.icon = RgbaImage{32, 32, std::vector<uint8_t>(32 * 32 * 4, 0x80)};
    spec.on_icon_event = [this](const TrayIconEvent& e) { recorded_.icon.push_back(e); };
    spec.on_menu_event = [this](const std::string& id) { recorded_.menu.push_back(id); };
    ASSERT_TRUE(tray.build_icon(std::move(spec)));
  }

  // Each half of the click is awaited before the next is sent: the release goes out only after the
  // press has been recorded, and the method returns once at least two icon events exist, which
  // callers then expect to be exactly the press and the release.
  void click(int x, int y, unsigned button) {
    ::Display* d = user_.get();
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XFlush(d);
    ASSERT_TRUE(pump_until([&] { return !recorded_.icon.empty(); }));
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XFlush(d);
    ASSERT_TRUE(pump_until([&] { return recorded_.icon.size() >= 2; }));
    drain_events(d);
  }

  // Docks `tray` in `trayer` and answers the centre of the icon.
  std::optional<std::array<int, 2>> dock(GtkTray& tray) {
    build(tray);
    // Gives nullopt when the icon never embeds, or when its size never grows past 1x1 before
    // pump_until gives up.
    if (!pump_until([&] { return tray.is_embedded(); })) return std::nullopt;
    if (!pump_until([&] {
          auto g = tray.geometry();
          // Geometry is read as x, y, width, height; a width or height of 1 or less counts as not
          // laid out yet.
          return g && (*g)[2] > 1 && (*g)[3] > 1;
        })) {
      return std::nullopt;
    }
    const auto g = *tray.geometry();
    // The centre is the top-left corner plus half the size, e.g. {100, 0, 24, 24} gives {112, 12}.
    return std::array<int, 2>{g[0] + g[2] / 2, g[1] + g[3] / 2};
  }

  testing::XConnection user_;
  Recorded recorded_;
};

// With no Trayer running, no XEmbed host exists, so the icon is built but never docks and has no
// geometry.
TEST_F(TrayGtk, WithoutATrayHostTheIconIsBuiltAndStaysUndocked) {
  GtkTray tray;
  build(tray);
  drain_events(user_.get());
  EXPECT_FALSE(tray.is_embedded());
  EXPECT_FALSE(tray.geometry());
}

TEST_F(TrayGtk, DocksInATrayHostAndAClickDeliversPressThenReleaseWithTheMenuOpen) {
  Trayer trayer;
  ASSERT_TRUE(trayer.started()) << "trayer could not be started";
  GtkTray tray;
  build(tray);
  ASSERT_TRUE(pump_until([&] { return tray.is_embedded(); }));
  ASSERT_TRUE(pump_until([&] {
    auto g = tray.geometry();
    return g && (*g)[2] > 1 && (*g)[3] > 1;
  }));
  const auto g = *tray.geometry();
  const int cx = g[0] + g[2] / 2;
  const int cy = g[1] + g[3] / 2;

  struct Case {
    unsigned x_button;
    MouseButton button;
  };
  // X button 1 is the left button and 3 is the right; each case expects a press that opens the
  // menu.
  for (const Case& c : {Case{1, MouseButton::left}, Case{3, MouseButton::right}}) {
    SCOPED_TRACE(c.x_button);
    recorded_ = {};
    click(cx, cy, c.x_button);
    ASSERT_EQ(recorded_.icon.size(), 2u);
    EXPECT_TRUE(same(recorded_.icon[0], {TrayIconEvent::Kind::click, c.button, ButtonState::down}));
    EXPECT_TRUE(same(recorded_.icon[1], {TrayIconEvent::Kind::click, c.button, ButtonState::up}));
    EXPECT_TRUE(tray.menu_shown()) << "a press opens the menu";
    // Closing the menu releases its grab so that the next case starts with the icon receiving
    // input directly.
    tray.close_menu();
    drain_events(user_.get());
    EXPECT_FALSE(tray.menu_shown());
  }
  // Opening and closing the menu chooses no item, so no menu event is reported.
  EXPECT_TRUE(recorded_.menu.empty());

  // The middle button opens no menu, so a quick second press reaches the
  // icon and is reported as a double click between the clicks.
  recorded_ = {};
  ::Display* d = user_.get();
  // All four button events go out in one flush, back to back, so that the second press comes soon
  // enough after the first to count as a double click.
  for (int i = 0; i < 2; ++i) {
    XTestFakeButtonEvent(d, 2, True, CurrentTime);
    XTestFakeButtonEvent(d, 2, False, CurrentTime);
  }
  XFlush(d);
  // Five icon events are expected: two clicks plus the double click reported between them.
  ASSERT_TRUE(pump_until([&] { return recorded_.icon.size() >= 5; }));
  drain_events(d);
  using Kind = TrayIconEvent::Kind;
  const std::vector<TrayIconEvent> expected{{Kind::click, MouseButton::middle, ButtonState::down},
                                            {Kind::click, MouseButton::middle, ButtonState::up},
                                            {Kind::click, MouseButton::middle, ButtonState::down},
                                            {Kind::double_click, MouseButton::middle, ButtonState::down},
                                            {Kind::click, MouseButton::middle, ButtonState::up}};
  ASSERT_EQ(recorded_.icon.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(same(recorded_.icon[i], expected[i])) << i;
  EXPECT_FALSE(tray.menu_shown());

  // Choosing an item from the open menu (by keyboard: the menu holds the
  // grab) reports its id: "Show" is above "Quit".
  for (int downs : {1, 2}) {
    recorded_ = {};
    // Button 3 opens the menu, which then holds the keyboard grab the key taps go to.
    click(cx, cy, 3);
    ASSERT_TRUE(tray.menu_shown());
    ::Display* d = user_.get();
    // Presses and releases the key for `sym` through its keycode, then drains the connection
    // before the next tap.
    auto tap = [&](KeySym sym) {
      XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), True, CurrentTime);
      XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), False, CurrentTime);
      XFlush(d);
      drain_events(d);
    };
    // One Down highlights Show, the first item; two highlight Quit.
    for (int i = 0; i < downs; ++i) tap(XK_Down);
    tap(XK_Return);
    ASSERT_TRUE(pump_until([&] { return !recorded_.menu.empty(); }));
    EXPECT_EQ(recorded_.menu, (std::vector<std::string>{downs == 1 ? "show" : "quit"}));
  }
}

// A press on the icon opens the menu, the pointer moves onto an item and the release chooses it,
// so the icon reports only the press.
TEST_F(TrayGtk, AReleaseOverTheMenuChoosesTheItemAndIsNoClickOnTheIcon) {
  Trayer trayer;
  ASSERT_TRUE(trayer.started()) << "trayer could not be started";
  GtkTray tray;
  auto centre = dock(tray);
  ASSERT_TRUE(centre);
  ::Display* d = user_.get();
  struct Case {
    unsigned x_button;
    MouseButton button;
    double at;  // where on the menu, from its top: "Show" is above "Quit"
    const char* item;
  };
  for (const Case& c : {Case{1, MouseButton::left, 0.75, "quit"}, Case{1, MouseButton::left, 0.25, "show"},
                        Case{3, MouseButton::right, 0.75, "quit"}}) {
    SCOPED_TRACE(c.item);
    recorded_ = {};
    XTestFakeMotionEvent(d, DefaultScreen(d), (*centre)[0], (*centre)[1], CurrentTime);
    XTestFakeButtonEvent(d, c.x_button, True, CurrentTime);
    XFlush(d);
    // The menu's position is only known once it is shown, so the pointer move onto it must wait
    // for this.
    ASSERT_TRUE(pump_until([&] { return tray.menu_geometry().has_value(); }));
    drain_events(d);
    const auto menu = *tray.menu_geometry();
    // x is the menu's horizontal middle and y is its top plus the fraction `at` of its height: a
    // menu at y 200 that is 60 high gives 245 for 0.75, in the lower half where Quit is.
    XTestFakeMotionEvent(d, DefaultScreen(d), menu[0] + menu[2] / 2, menu[1] + static_cast<int>(menu[3] * c.at),
                         CurrentTime);
    XFlush(d);
    // A menu takes no release in the first half second after it opened.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    // The main loop keeps running during the 700 ms wait, a margin over the half second; the
    // result is ignored because the predicate only turns true once the time is up.
    pump_until([&] { return std::chrono::steady_clock::now() > until; });
    XTestFakeButtonEvent(d, c.x_button, False, CurrentTime);
    XFlush(d);
    ASSERT_TRUE(pump_until([&] { return !recorded_.menu.empty(); }));
    drain_events(d);
    EXPECT_EQ(recorded_.menu, (std::vector<std::string>{c.item}));
    // The release goes to the menu, so the icon saw only the press.
    ASSERT_EQ(recorded_.icon.size(), 1u) << "the release is the menu's only";
    EXPECT_TRUE(same(recorded_.icon[0], {TrayIconEvent::Kind::click, c.button, ButtonState::down}));
    EXPECT_FALSE(tray.menu_shown());
  }
}

}  // namespace
}  // namespace vostrel
