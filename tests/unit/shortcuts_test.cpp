/*
 * Exercises the shortcut layer over a fake global-shortcut service: register_default_shortcuts
 * binds toolbar, draw and erase to Alt+M, Alt+P and Alt+E; update_shortcut moves one action by
 * unregistering its old text and registering the new one; reset_shortcuts releases three named
 * texts and registers the defaults; page_loaded undoes changes when the main page reloads.
 * Handlers act only on a press, and while the page captures shortcuts a press is forwarded as a
 * shortcut-pressed event instead. On failure the code rolls back only texts an action actually
 * held and released, which the logged service calls show step by step.
 */
#include <gtest/gtest.h>

#include "fakes/app_fixture.h"
#include "lib/shortcuts.h"

namespace vostrel {
namespace {

using fakes::CallLog;
using fakes::EmittedEvent;
using Texts = std::vector<std::string>;

// Each test starts with the three defaults bound and an empty call log.
struct Shortcuts : ::testing::Test, fakes::AppFixture {
  fakes::FakeGlobalShortcuts& service = shell.fake_shortcuts();
  Shortcuts() {
    EXPECT_TRUE(register_default_shortcuts(app));
    shell.log.clear();
  }
  // The events the handler registered for `text` emits on one press.
  std::vector<EmittedEvent> press(const std::string& text) {
    shell.events.clear();
    // Fails the test if deliver returns false for the text; events are cleared first so only this
    // press's emissions come back.
    EXPECT_TRUE(service.deliver(text, ShortcutState::pressed)) << text;
    return shell.events;
  }
};

TEST_F(Shortcuts, HandlersActOnPressOnlyAndOncePerPress) {
  auto main = shell.add_window("main");
  main->display = CurrentDisplay{0, 0, 1920, 1080, 1.0};

  EXPECT_TRUE(service.deliver("Alt+M", ShortcutState::pressed));
  EXPECT_TRUE(app.window_state().is_visible());
  shell.log.clear();
  // Releases of all three defaults must touch neither the shell nor the bar.
  EXPECT_TRUE(service.deliver("Alt+M", ShortcutState::released));
  EXPECT_TRUE(service.deliver("Alt+P", ShortcutState::released));
  EXPECT_TRUE(service.deliver("Alt+E", ShortcutState::released));
  EXPECT_TRUE(shell.log.empty()) << "a release touches nothing";
  EXPECT_TRUE(app.window_state().is_visible());

  EXPECT_TRUE(service.deliver("Alt+M", ShortcutState::pressed));
  EXPECT_FALSE(app.window_state().is_visible());
  EXPECT_EQ(shell.events, (std::vector<EmittedEvent>{{"window-hidden", nullptr}}));

  EXPECT_EQ(press("Alt+P"), (std::vector<EmittedEvent>{{"toggle-drawing", nullptr}}));
  EXPECT_EQ(press("Alt+E"), (std::vector<EmittedEvent>{{"clear-drawing", nullptr}}));
}

TEST_F(Shortcuts, WhileThePageCapturesPressesGoToItAndNoActionRuns) {
  auto main = shell.add_window("main");
  main->display = CurrentDisplay{0, 0, 1920, 1080, 1.0};
  // In capture mode every press is forwarded with its text as payload, no action runs, and
  // releases are dropped.
  app.set_shortcut_capture(true);
  for (const char* text : {"Alt+M", "Alt+P", "Alt+E"}) {
    EXPECT_EQ(press(text), (std::vector<EmittedEvent>{{"shortcut-pressed", text}})) << text;
    shell.events.clear();
    EXPECT_TRUE(service.deliver(text, ShortcutState::released));
    EXPECT_TRUE(shell.events.empty()) << "a release during the capture is dropped";
  }
  EXPECT_FALSE(app.window_state().is_visible()) << "the toolbar shortcut slid the bar";
  // A shortcut moved during the capture is handed over by its new text.
  ASSERT_TRUE(update_shortcut(app, "erase", "Alt+E", "Ctrl+Shift+X"));
  EXPECT_EQ(press("Ctrl+Shift+X"), (std::vector<EmittedEvent>{{"shortcut-pressed", "Ctrl+Shift+X"}}));

  // Ending the capture brings the actions back, including the toolbar on Alt+M.
  app.set_shortcut_capture(false);
  EXPECT_EQ(press("Alt+P"), (std::vector<EmittedEvent>{{"toggle-drawing", nullptr}}));
  EXPECT_TRUE(service.deliver("Alt+M", ShortcutState::pressed));
  EXPECT_TRUE(app.window_state().is_visible());
}

TEST_F(Shortcuts, ToolbarWithoutTheBarDropsTheErrorSilently) {
  // No main window was added, so the toolbar cannot show the bar; deliver still succeeds and the
  // bar stays hidden.
  EXPECT_TRUE(service.deliver("Alt+M", ShortcutState::pressed));
  EXPECT_FALSE(app.window_state().is_visible());
}

TEST_F(Shortcuts, UpdateMovesTheActionToTheNewText) {
  ASSERT_TRUE(update_shortcut(app, "draw", "Alt+P", "Ctrl+Shift+D"));
  EXPECT_EQ(shell.log, (CallLog{"shortcut.unregister Alt+P", "shortcut.register Ctrl+Shift+D"}));
  // texts() is compared in sorted order, not registration order.
  EXPECT_EQ(service.texts(), (Texts{"Alt+E", "Alt+M", "Ctrl+Shift+D"}));
  EXPECT_EQ(press("Ctrl+Shift+D"), (std::vector<EmittedEvent>{{"toggle-drawing", nullptr}}));
}

TEST_F(Shortcuts, UpdateToTheSameTextReleasesAndRegistersItAgain) {
  ASSERT_TRUE(update_shortcut(app, "toolbar", "Alt+M", "Alt+M"));
  // Even an unchanged text goes through the full release-and-register pair.
  EXPECT_EQ(shell.log, (CallLog{"shortcut.unregister Alt+M", "shortcut.register Alt+M"}));
}

// Action names must match exactly: a case change, an empty name and a trailing space all fail
// before any service call.
TEST_F(Shortcuts, UnknownActionIsRefusedBeforeAnythingIsReleased) {
  for (const char* action : {"Draw", "", "toolbar "}) {
    auto answer = update_shortcut(app, action, "Alt+P", "Alt+Q");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), std::string("Unknown shortcut action: ") + action);
  }
  EXPECT_TRUE(shell.log.empty());
  EXPECT_EQ(service.texts(), (Texts{"Alt+E", "Alt+M", "Alt+P"}));
}

TEST_F(Shortcuts, AFailedUpdateAnswersTheServiceTextAndKeepsTheOldShortcut) {
  service.held_elsewhere["Ctrl+Q"] = true;
  auto answer = update_shortcut(app, "erase", "Alt+E", "Ctrl+Q");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Shortcut \"Ctrl+Q\" is held by another program");
  // The new text is refused, so the released Alt+E is registered again and still clears the
  // drawing.
  EXPECT_EQ(shell.log,
            (CallLog{"shortcut.unregister Alt+E", "shortcut.register Ctrl+Q", "shortcut.register Alt+E"}));
  EXPECT_EQ(press("Alt+E"), (std::vector<EmittedEvent>{{"clear-drawing", nullptr}}));
}

// The page breaks a cycle of stored shortcuts (a rotation of the defaults)
// by releasing one action first and moving it last.
TEST_F(Shortcuts, AnEmptyNewTextReleasesTheActionSoThatACycleCanBeApplied) {
  auto answer = update_shortcut(app, "toolbar", "Alt+M", "");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Invalid shortcut \"\": no key");
  // Unlike a refused real text, the empty one leaves Alt+M released: no third call registers it
  // again, which frees Alt+M for the rotation below.
  EXPECT_EQ(shell.log, (CallLog{"shortcut.unregister Alt+M", "shortcut.register "}));
  EXPECT_EQ(service.texts(), (Texts{"Alt+E", "Alt+P"}));

  ASSERT_TRUE(update_shortcut(app, "erase", "Alt+E", "Alt+M"));
  ASSERT_TRUE(update_shortcut(app, "draw", "Alt+P", "Alt+E"));
  // The toolbar holds no text at this point, so its old text is given as empty.
  ASSERT_TRUE(update_shortcut(app, "toolbar", "", "Alt+P"));
  EXPECT_EQ(service.texts(), (Texts{"Alt+E", "Alt+M", "Alt+P"}));
  EXPECT_EQ(press("Alt+M"), (std::vector<EmittedEvent>{{"clear-drawing", nullptr}}));
  EXPECT_EQ(press("Alt+E"), (std::vector<EmittedEvent>{{"toggle-drawing", nullptr}}));
  auto main = shell.add_window("main");
  main->display = CurrentDisplay{0, 0, 1920, 1080, 1.0};
  EXPECT_TRUE(service.deliver("Alt+P", ShortcutState::pressed));
  EXPECT_TRUE(app.window_state().is_visible());
}

TEST_F(Shortcuts, TheControlBarPageLoadingEndsTheCaptureAndPutsTheDefaultsBack) {
  // At the first load the defaults are in force: nothing is touched.
  page_loaded(app, "main");
  EXPECT_TRUE(shell.log.empty());

  // The page before the reload moved toolbar to Alt+P and draw to Alt+Q,
  // and a card listened.
  ASSERT_TRUE(update_shortcut(app, "draw", "Alt+P", "Alt+Q"));
  ASSERT_TRUE(update_shortcut(app, "toolbar", "Alt+M", "Alt+P"));
  app.set_shortcut_capture(true);
  shell.log.clear();
  // Loading a page other than main changes nothing, and the capture stays on.
  page_loaded(app, "drawing-overlay");
  EXPECT_TRUE(shell.log.empty());
  EXPECT_EQ(press("Alt+E"), (std::vector<EmittedEvent>{{"shortcut-pressed", "Alt+E"}}));

  // Reloading main ends the capture and puts back all three defaults in place of the moved texts.
  page_loaded(app, "main");
  EXPECT_FALSE(app.shortcut_capture());
  EXPECT_EQ(service.texts(), (Texts{"Alt+E", "Alt+M", "Alt+P"}));
  EXPECT_EQ(press("Alt+E"), (std::vector<EmittedEvent>{{"clear-drawing", nullptr}}));
  EXPECT_EQ(press("Alt+P"), (std::vector<EmittedEvent>{{"toggle-drawing", nullptr}}));
  // The new page's load then applies the stored chain as at start.
  ASSERT_TRUE(update_shortcut(app, "draw", "Alt+P", "Alt+Q"));
  // The toolbar can take Alt+P only because draw released it in the call before.
  ASSERT_TRUE(update_shortcut(app, "toolbar", "Alt+M", "Alt+P"));
  EXPECT_EQ(service.texts(), (Texts{"Alt+E", "Alt+P", "Alt+Q"}));
  EXPECT_EQ(press("Alt+Q"), (std::vector<EmittedEvent>{{"toggle-drawing", nullptr}}));
}

TEST_F(Shortcuts, APageLoadBeforeTheSetupRegistersNothing) {
  fakes::AppFixture f;
  f.shell.fake_shortcuts();
  f.app.set_shortcut_capture(true);
  // Before the defaults exist, a load of main still ends the capture but makes no service call,
  // and registering the defaults afterwards succeeds.
  page_loaded(f.app, "main");
  EXPECT_FALSE(f.app.shortcut_capture());
  EXPECT_TRUE(f.shell.log.empty());
  EXPECT_TRUE(register_default_shortcuts(f.app));
}

TEST_F(Shortcuts, AFailedUpdateRestoresOnlyWhatTheActionHeldAndReleased) {
  struct Case {
    const char* what;
    const char* action;
    const char* old_text;
    bool lost_by_the_service;  // the service no longer holds old_text: its release fails
    CallLog calls;
    Texts held_after;
  };
  // Every case makes registering Ctrl+Q fail; only the last re-registers the old text, because
  // only there the action owned it and the service confirmed its release.
  const Case cases[] = {
      {"a text nobody held is not grabbed", "toolbar", "Ctrl+Z", false,
       {"shortcut.unregister Ctrl+Z", "shortcut.register Ctrl+Q"}, {"Alt+E", "Alt+M", "Alt+P"}},
      {"another action's text is not taken over", "toolbar", "Alt+P", false,
       {"shortcut.unregister Alt+P", "shortcut.register Ctrl+Q"}, {"Alt+E", "Alt+M"}},
      {"the action's own text whose release failed is left alone", "erase", "Alt+E", true,
       {"shortcut.unregister Alt+E", "shortcut.register Ctrl+Q"}, {"Alt+M", "Alt+P"}},
      {"the action's own released text comes back", "erase", "Alt+E", false,
       {"shortcut.unregister Alt+E", "shortcut.register Ctrl+Q", "shortcut.register Alt+E"},
       {"Alt+E", "Alt+M", "Alt+P"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::AppFixture f;
    auto& shortcuts = f.shell.fake_shortcuts();
    ASSERT_TRUE(register_default_shortcuts(f.app));
    shortcuts.held_elsewhere["Ctrl+Q"] = true;
    // Removing the text from the fake's table makes the coming unregister fail, as if the service
    // had dropped it.
    if (c.lost_by_the_service) shortcuts.registered.erase(c.old_text);
    f.shell.log.clear();
    auto answer = update_shortcut(f.app, c.action, c.old_text, "Ctrl+Q");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Shortcut \"Ctrl+Q\" is held by another program");
    EXPECT_EQ(f.shell.log, c.calls);
    EXPECT_EQ(shortcuts.texts(), c.held_after);
  }
  // The restored text is the action's own again: a second failure restores it too.
  service.held_elsewhere["Ctrl+Q"] = true;
  ASSERT_FALSE(update_shortcut(app, "draw", "Alt+P", "Ctrl+Q"));
  ASSERT_FALSE(update_shortcut(app, "draw", "Alt+P", "Ctrl+Q"));
  EXPECT_EQ(press("Alt+P"), (std::vector<EmittedEvent>{{"toggle-drawing", nullptr}}));
}

TEST_F(Shortcuts, AFailedResetRestoresOnlyTheTextsEachActionHeld) {
  // Moves erase to Ctrl+E so the reset below names texts that do not match what each action holds.
  ASSERT_TRUE(update_shortcut(app, "erase", "Alt+E", "Ctrl+E"));
  service.held_elsewhere["Alt+P"] = true;
  shell.log.clear();
  // The draw text named is nobody's, the erase text is the toolbar's.
  auto answer = reset_shortcuts(app, "Alt+M", "Ctrl+D", "Alt+M");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Shortcut \"Alt+P\" is held by another program");
  // Named texts are released in toolbar, draw, erase order; the toolbar default Alt+M registers
  // and Alt+P fails, so the new Alt+M is released and the toolbar's own Alt+M registered again,
  // while Ctrl+D (held by nobody) and erase's named Alt+M (the toolbar's) are not.
  EXPECT_EQ(shell.log,
            (CallLog{"shortcut.unregister Alt+M", "shortcut.unregister Ctrl+D", "shortcut.unregister Alt+M",
                     "shortcut.register Alt+M", "shortcut.register Alt+P", "shortcut.unregister Alt+M",
                     "shortcut.register Alt+M"}));
  // Ctrl+E was never named, so erase keeps it, and Alt+P stays because draw's text was never
  // released.
  EXPECT_EQ(service.texts(), (Texts{"Alt+M", "Alt+P", "Ctrl+E"})) << "Ctrl+D is not grabbed";
}

TEST_F(Shortcuts, UpdateNamingAnUnregisteredOldTextStillRegistersTheNewOne) {
  ASSERT_TRUE(update_shortcut(app, "toolbar", "Ctrl+Z", "Alt+N"));
  // The update releases Ctrl+Z, not Alt+M, so Alt+M stays alongside the new Alt+N.
  EXPECT_EQ(service.texts(), (Texts{"Alt+E", "Alt+M", "Alt+N", "Alt+P"}));
}

TEST_F(Shortcuts, ResetReleasesTheCurrentTextsAndRegistersTheDefaults) {
  ASSERT_TRUE(update_shortcut(app, "toolbar", "Alt+M", "Ctrl+1"));
  ASSERT_TRUE(update_shortcut(app, "erase", "Alt+E", "Ctrl+F5"));
  shell.log.clear();
  ASSERT_TRUE(reset_shortcuts(app, "Ctrl+1", "Alt+P", "Ctrl+F5"));
  // Releases follow the argument order toolbar, draw, erase, and the defaults are registered in
  // the same order.
  EXPECT_EQ(shell.log,
            (CallLog{"shortcut.unregister Ctrl+1", "shortcut.unregister Alt+P", "shortcut.unregister Ctrl+F5",
                     "shortcut.register Alt+M", "shortcut.register Alt+P", "shortcut.register Alt+E"}));
  EXPECT_EQ(service.texts(), (Texts{"Alt+E", "Alt+M", "Alt+P"}));
  EXPECT_EQ(press("Alt+E"), (std::vector<EmittedEvent>{{"clear-drawing", nullptr}}));
}

TEST_F(Shortcuts, AFailedResetPutsTheCurrentShortcutsBack) {
  ASSERT_TRUE(update_shortcut(app, "draw", "Alt+P", "Ctrl+D"));
  ASSERT_TRUE(update_shortcut(app, "erase", "Alt+E", "Ctrl+E"));
  service.held_elsewhere["Alt+P"] = true;
  shell.log.clear();
  auto answer = reset_shortcuts(app, "Alt+M", "Ctrl+D", "Ctrl+E");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Shortcut \"Alt+P\" is held by another program");
  // After Alt+P fails, the freshly registered Alt+M is dropped and each action's released text
  // comes back; Alt+E is never tried because registration stopped at Alt+P.
  EXPECT_EQ(shell.log,
            (CallLog{"shortcut.unregister Alt+M", "shortcut.unregister Ctrl+D", "shortcut.unregister Ctrl+E",
                     "shortcut.register Alt+M", "shortcut.register Alt+P", "shortcut.unregister Alt+M",
                     "shortcut.register Alt+M", "shortcut.register Ctrl+D", "shortcut.register Ctrl+E"}));
  EXPECT_EQ(service.texts(), (Texts{"Alt+M", "Ctrl+D", "Ctrl+E"}));
  EXPECT_EQ(press("Ctrl+D"), (std::vector<EmittedEvent>{{"toggle-drawing", nullptr}}));
  EXPECT_EQ(press("Ctrl+E"), (std::vector<EmittedEvent>{{"clear-drawing", nullptr}}));
}

TEST(DefaultShortcuts, StopAtTheFirstFailure) {
  fakes::AppFixture f;
  f.shell.fake_shortcuts().held_elsewhere["Alt+M"] = true;
  auto answer = register_default_shortcuts(f.app);
  ASSERT_FALSE(answer);
  EXPECT_EQ(f.shell.log, (CallLog{"shortcut.register Alt+M"}));
}

}  // namespace
}  // namespace vostrel
