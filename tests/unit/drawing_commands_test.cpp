/*
 * Exercises the drawing-overlay commands against a fake app whose shell records every window call
 * and emitted event as text, so each expected log is the exact order of calls. The tests cover the
 * display-choice rule, the overlay's creation record, and set_drawing_mode's sequence of placing,
 * showing or hiding, focusing, clearing and re-raising the main bar. They also cover which
 * failures become the answer and which are ignored, monitor updates, clearing, colour and
 * annotation settings, and how numbers and colour text are written into page scripts.
 */
#include <gtest/gtest.h>

#include "fakes/app_fixture.h"
#include "lib/drawing_commands.h"
#include "lib/drawing_scripts.h"

namespace vostrel {
namespace {

using fakes::CallLog;
using fakes::EmittedEvent;

// Every display sits at y 0 and is 1080 high, so the x offset alone places it. For example,
// make_display(22, 1920, 2560, true) covers x 1920 to 4480.
Display make_display(uint32_t id, int32_t x, uint32_t w, bool primary) {
  return Display{id, "d" + std::to_string(id), x, 0, w, 1080, primary};
}

// An empty chosen means no display may be returned at all.
struct ChoiceCase {
  const char* name;
  std::vector<Display> displays;
  std::optional<uint32_t> monitor_id;
  std::optional<uint32_t> chosen;
};

TEST(DrawingDisplayChoice, TakesTheIdElseThePrimaryElseTheFirst) {
  const Display a = make_display(11, 0, 1920, false);
  const Display b = make_display(22, 1920, 2560, true);
  const Display c = make_display(33, -1280, 1280, false);
  // The fallback order is traced per case: an unknown id 99 falls to the primary 22; with no
  // primary, the first in list order wins, so {c, a} gives 33. An empty list gives nothing even
  // when an id is asked for.
  const std::vector<ChoiceCase> cases{
      {"null id, primary second", {a, b}, std::nullopt, 22},
      {"id of the non-primary", {a, b}, 11, 11},
      {"unknown id falls back to primary", {a, b}, 99, 22},
      {"no primary, no id", {a, c}, std::nullopt, 11},
      {"no primary, unknown id", {c, a}, 5, 33},
      {"id of a later display", {a, b, c}, 33, 33},
      {"empty list", {}, 11, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = choose_drawing_display(c.displays, c.monitor_id);
    // Asserting on presence first keeps the dereference below from touching an empty optional.
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value()) << c.name;
    if (chosen) {
      EXPECT_EQ(chosen->id, *c.chosen) << c.name;
    }
  }
}

TEST(DrawingWindowRecord, IsATransparentBorderlessTopmostShownWindowWithoutSize) {
  const WindowRecord r = drawing_window_record();
  EXPECT_EQ(r.label, "drawing-overlay");
  EXPECT_EQ(r.url, "drawing.html");
  EXPECT_EQ(r.title, "Drawing Overlay");
  EXPECT_TRUE(r.transparent);
  EXPECT_FALSE(r.decorations);
  EXPECT_TRUE(r.always_on_top);
  EXPECT_TRUE(r.skip_taskbar);
  EXPECT_FALSE(r.shadow);
  EXPECT_FALSE(r.resizable);
  EXPECT_TRUE(r.visible);
  EXPECT_TRUE(r.focus);
  EXPECT_FALSE(r.center);
  // The record carries no size; the size comes later from the placement calls after creation, as
  // the close test's log shows.
  EXPECT_FALSE(r.width || r.height);
  // Keeps the overlay from showing strokes it held when it was hidden.
  EXPECT_TRUE(r.reveal_when_painted);  // shown again without the strokes it had when hidden
}

// Display 22 is the primary, so any call without a usable id places the overlay at 1920,0 with
// size 2560x1080. The main window is registered so the re-raise calls have a target.
struct DrawingCommands : ::testing::Test, fakes::AppFixture {
  std::shared_ptr<fakes::FakeWindow> main = shell.add_window("main");
  DrawingCommands() {
    displays.displays = {make_display(11, 0, 1920, false), make_display(22, 1920, 2560, true)};
  }
};

// The main bar is toggled off and back on top so it ends above the overlay that was just shown or
// hidden.
const CallLog kReRaise{"main.on_top false", "main.on_top true"};

// Takes the left log by value so the expected sequences can be joined without changing the shared
// constant.
CallLog operator+(CallLog a, const CallLog& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(DrawingCommands, OnPlacesShowsFocusesAndReRaisesTheBar) {
  shell.add_window("drawing-overlay");
  auto answer = set_drawing_mode(app, true, 11);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "Drawing mode updated");
  EXPECT_EQ(shell.log, (CallLog{"drawing-overlay.move 0,0", "drawing-overlay.size 1920x1080",
                                "drawing-overlay.show", "drawing-overlay.focus"} +
                        kReRaise));
  EXPECT_TRUE(shell.events.empty());
}

TEST_F(DrawingCommands, OffHidesWithoutMovingAndEmitsClearDrawing) {
  shell.add_window("drawing-overlay");
  auto answer = set_drawing_mode(app, false, std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_EQ(shell.log, (CallLog{"drawing-overlay.hide", "emit clear-drawing"} + kReRaise));
  EXPECT_EQ(shell.events, (std::vector<EmittedEvent>{{"clear-drawing", nullptr}}));
  // An existing overlay that is only hidden is never placed, so the displays are not read.
  EXPECT_EQ(displays.enumerations, 0);
}

TEST_F(DrawingCommands, AfterACloseOffCreatesPlacesAndHidesAgain) {
  auto drawing = shell.add_window("drawing-overlay");
  auto closed = close_drawing_overlay(app);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, "Overlay closed");
  // The close is only queued; the window disappears when the fake runs the queued closes, which is
  // why the second close finds nothing.
  shell.run_queued_closes();
  auto again = close_drawing_overlay(app);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "No overlay to close");

  // Clears the log so that only the calls made by turning the mode off are compared.
  shell.log.clear();
  ASSERT_TRUE(set_drawing_mode(app, false, std::nullopt));
  // Without an overlay, even turning the mode off creates one and places it on the primary before
  // hiding it.
  EXPECT_EQ(shell.log,
            (CallLog{"shell.create drawing-overlay", "drawing-overlay.move 1920,0",
                     "drawing-overlay.size 2560x1080", "drawing-overlay.hide", "emit clear-drawing"} +
             kReRaise));
  ASSERT_EQ(shell.created.size(), 1u);
  // The creation record asks for a visible, focused window, even though the overlay is hidden
  // right after.
  EXPECT_TRUE(shell.created[0].visible);
  EXPECT_TRUE(shell.created[0].focus);
}

struct ModeFailureCase {
  const char* name;
  bool window_exists;
  bool active;
  const char* failing_op;  // on the drawing window, or "create"
  CallLog expected;
};

// Only the create, show and hide steps decide the answer. Each case stops right after its failing
// call, with no focus, no clear event and no re-raise, and the error text is the failure's own
// message.
TEST_F(DrawingCommands, AFailedCreateShowOrHideIsTheAnswerWithoutReRaise) {
  const std::vector<ModeFailureCase> cases{
      {"create", false, true, "create", {"shell.create drawing-overlay"}},
      {"show",
       true,
       true,
       "show",
       {"drawing-overlay.move 1920,0", "drawing-overlay.size 2560x1080", "drawing-overlay.show"}},
      {"hide", true, false, "hide", {"drawing-overlay.hide"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.log.clear();
    // Each case starts from a clean shell: the overlay is removed and any create failure from the
    // case before is reset.
    shell.remove_window("drawing-overlay");
    shell.create_failure.reset();
    if (c.window_exists) {
      shell.add_window("drawing-overlay")->failures.set(c.failing_op, std::string(c.failing_op) + " refused");
    } else {
      shell.create_failure = "create refused";
    }
    auto answer = set_drawing_mode(app, c.active, std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), std::string(c.failing_op) + " refused");
    EXPECT_EQ(shell.log, c.expected);
  }
}

// Moving, sizing, focusing, re-raising, emitting and enumerating displays may all fail, yet both
// modes still succeed.
TEST_F(DrawingCommands, FollowUpFailuresNeverChangeTheAnswer) {
  auto drawing = shell.add_window("drawing-overlay");
  for (const char* op : {"move", "size", "focus"}) drawing->failures.set(op, "refused");
  main->failures.set("on_top", "refused");
  shell.emit_failure = "gone";
  displays.failure = "no screens";
  EXPECT_TRUE(set_drawing_mode(app, true, std::nullopt));
  EXPECT_TRUE(set_drawing_mode(app, false, std::nullopt));
}

TEST_F(DrawingCommands, AFailedEnumerationOnlySkipsThePlacement) {
  shell.add_window("drawing-overlay");
  displays.failure = "no screens";
  ASSERT_TRUE(set_drawing_mode(app, true, std::nullopt));
  // Without the display list, the move and size calls are skipped, while show, focus and the
  // re-raise still happen.
  EXPECT_EQ(shell.log, (CallLog{"drawing-overlay.show", "drawing-overlay.focus"} + kReRaise));
}

TEST_F(DrawingCommands, UpdateMonitorWithoutWindowReadsNothing) {
  auto answer = update_drawing_monitor(app, 11);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "Monitor updated");
  // Without an overlay there is nothing to place, so the displays are not even read.
  EXPECT_EQ(displays.enumerations, 0);
  EXPECT_TRUE(shell.log.empty());
}

TEST_F(DrawingCommands, UpdateMonitorPlacesEmitsAndClears) {
  auto drawing = shell.add_window("drawing-overlay");
  ASSERT_TRUE(update_drawing_monitor(app, 11));
  // The existing overlay is moved to display 11 and then cleared twice over: by the event and by
  // the stroke-clearing script.
  EXPECT_EQ(shell.log, (CallLog{"drawing-overlay.move 0,0", "drawing-overlay.size 1920x1080",
                                "emit clear-drawing", "drawing-overlay.eval"}));
  EXPECT_EQ(drawing->scripts, (std::vector<std::string>{CLEAR_STROKES_SCRIPT}));

  shell.log.clear();
  displays.failure = "no screens";
  auto failed = update_drawing_monitor(app, 11);
  ASSERT_FALSE(failed);
  // Unlike set_drawing_mode, here the enumeration failure is the answer, and nothing reaches the
  // shell.
  EXPECT_EQ(failed.error(), "no screens");
  EXPECT_TRUE(shell.log.empty());
}

TEST_F(DrawingCommands, ClearAndColourAnswerTheSameWithOrWithoutWindow) {
  EXPECT_EQ(clear_drawing(app), "Cleared");
  // The colour command answers with the colour it was given, whether or not an overlay exists.
  EXPECT_EQ(set_stroke_color(app, "#ff4757"), "#ff4757");
  EXPECT_TRUE(shell.log.empty());

  auto drawing = shell.add_window("drawing-overlay");
  EXPECT_EQ(clear_drawing(app), "Cleared");
  EXPECT_EQ(set_stroke_color(app, "#00ff00"), "#00ff00");
  EXPECT_EQ(shell.events, (std::vector<EmittedEvent>{{"clear-drawing", nullptr}}));
  // Only the calls made with an overlay present reach it; the earlier clear and colour calls left
  // no script and no event.
  EXPECT_EQ(drawing->scripts,
            (std::vector<std::string>{CLEAR_STROKES_SCRIPT,
                                      "if(window.__setColor) window.__setColor(\"#00ff00\");"}));
}

TEST_F(DrawingCommands, CloseRequestFailureIsTheAnswer) {
  shell.add_window("drawing-overlay")->failures.set("close", "queue full");
  auto answer = close_drawing_overlay(app);
  ASSERT_FALSE(answer);
  // The close request's own error is returned unchanged.
  EXPECT_EQ(answer.error(), "queue full");
}

TEST_F(DrawingCommands, AnnotationSettingsStartAtTheDefaultsAndAreForwarded) {
  EXPECT_EQ(dump_json(get_annotation_settings(app).to_json()),
            R"({"brush_size":3.0,"stroke_lifetime":5.0,"auto_fade":true})");
  // The settings are stored even with no overlay to forward them to.
  update_annotation_settings(app, 12, 5.5, false);
  EXPECT_EQ(dump_json(get_annotation_settings(app).to_json()),
            R"({"brush_size":12.0,"stroke_lifetime":5.5,"auto_fade":false})");

  auto drawing = shell.add_window("drawing-overlay");
  update_annotation_settings(app, 3.0, 5.0, true);
  EXPECT_EQ(drawing->scripts,
            (std::vector<std::string>{"if(window.__updateSettings) window.__updateSettings(3, 5, true);"}));
}

TEST(ScriptNumbers, AreShortestPlainDecimals) {
  const std::vector<std::pair<double, std::string>> cases{
      {3.0, "3"},          {5.5, "5.5"},
      {12.0, "12"},        {-2.25, "-2.25"},
      {0.1, "0.1"},        {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {123456789.125, "123456789.125"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(script_number(value), text);
    EXPECT_EQ(std::stod(text), value);
  }
  // Even the largest finite double and the smallest subnormal come out without an exponent.
  for (double extreme : {1.7976931348623157e308, -1.7976931348623157e308, 5e-324}) {
    const std::string text = script_number(extreme);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), extreme);
  }
  // The largest double is written out as its full 309-digit integer.
  EXPECT_EQ(script_number(1.7976931348623157e308).size(), 309u);
}

TEST(ColourScript, CarriesAnyTextAsOneStringArgument) {
  const std::string prefix = "if(window.__setColor) window.__setColor(";
  const std::string suffix = ");";
  // The colours include quotes, backslashes, a newline, U+2028, text that tries to close the call
  // and start another, a closing script tag and an empty string. Each must stay one JSON string
  // argument.
  for (std::string color : {std::string("#ff4757"), std::string("a\"b"), std::string("back\\slash"),
                            std::string("new\nline"), std::string("sep\xE2\x80\xA8here"),
                            std::string("\");alert(1);//"), std::string("</script>"), std::string("")}) {
    const std::string script = set_color_script(color);
    ASSERT_EQ(script.substr(0, prefix.size()), prefix);
    ASSERT_EQ(script.substr(script.size() - suffix.size()), suffix);
    const std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
    for (unsigned char ch : literal) EXPECT_LT(ch, 0x80) << "only ASCII in the script";
    EXPECT_EQ(literal.find('\n'), std::string::npos);
    const json parsed = json::parse(literal);
    ASSERT_TRUE(parsed.is_string());
    EXPECT_EQ(parsed.get<std::string>(), color);
  }
  // U+2028 is a line terminator in older JavaScript string literals, so it is escaped instead of
  // passed through raw.
  EXPECT_EQ(set_color_script("sep\xE2\x80\xA8"), prefix + "\"sep\\u2028\"" + suffix);
}

}  // namespace
}  // namespace vostrel
