#include "lib/shortcuts.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "lib/drawing_commands.h"
#include "window/window_commands.h"

namespace vostrel {
namespace {

using ActionHandler = void (*)(App&, const std::string&, ShortcutState);

// While the page captures a shortcut, a press of one of ours is handed to
// it as "shortcut-pressed" with the text, and the action does not run: the
// combinations stay grabbed, and the page can tell the action's own from
// another's.
ShortcutHandler bind(App& app, ActionHandler handler) {
  return [&app, handler](const std::string& shortcut, ShortcutState state) {
    if (!app.shortcut_capture()) {
      handler(app, shortcut, state);
      return;
    }
    if (state == ShortcutState::pressed) (void)app.shell().emit(SHORTCUT_PRESSED_EVENT, shortcut);
  };
}

struct DefaultShortcut {
  const char* action;
  const char* text;
  ActionHandler handler;
};

constexpr std::array<DefaultShortcut, 3> kDefaults{{
    {"toolbar", DEFAULT_TOOLBAR_SHORTCUT, on_toggle_window_shortcut},
    {"draw", DEFAULT_DRAW_SHORTCUT, on_toggle_drawing_shortcut},
    {"erase", DEFAULT_ERASE_SHORTCUT, on_clear_drawing_shortcut},
}};

// Registers `text` for `action` and notes it as the action's own.
Status take(App& app, const std::string& action, const std::string& text, ShortcutHandler handler) {
  Status registered = app.shell().global_shortcuts().register_shortcut(text, std::move(handler));
  if (registered) app.shortcut_actions()[text] = action;
  return registered;
}

// Releases `text`; answers whether it was `action`'s own and is now
// released, which is when a failed change may register it again.
bool release(App& app, const std::string& action, const std::string& text) {
  auto& held = app.shortcut_actions();
  auto owner = held.find(text);
  const bool owned = owner != held.end() && owner->second == action;
  if (!app.shell().global_shortcuts().unregister_shortcut(text)) return false;
  if (owner != held.end()) held.erase(owner);
  return owned;
}

}  // namespace

void on_toggle_window_shortcut(App& app, const std::string&, ShortcutState state) {
  if (state == ShortcutState::released) return;
  (void)toggle_window(app);
}

void on_toggle_drawing_shortcut(App& app, const std::string&, ShortcutState state) {
  if (state == ShortcutState::released) return;
  (void)app.shell().emit(TOGGLE_DRAWING_EVENT, nullptr);
}

void on_clear_drawing_shortcut(App& app, const std::string&, ShortcutState state) {
  if (state == ShortcutState::released) return;
  (void)app.shell().emit(CLEAR_DRAWING_EVENT, nullptr);
}

std::optional<ShortcutHandler> shortcut_handler(App& app, const std::string& action) {
  if (action == "toolbar") return bind(app, on_toggle_window_shortcut);
  if (action == "draw") return bind(app, on_toggle_drawing_shortcut);
  if (action == "erase") return bind(app, on_clear_drawing_shortcut);
  return std::nullopt;
}

Status register_default_shortcuts(App& app) {
  for (const auto& shortcut : kDefaults) {
    if (auto registered = take(app, shortcut.action, shortcut.text, bind(app, shortcut.handler)); !registered) {
      return registered;
    }
  }
  return {};
}

Status update_shortcut(App& app, const std::string& action, const std::string& old_shortcut,
                       const std::string& new_shortcut) {
  auto handler = shortcut_handler(app, action);
  if (!handler) return fail("Unknown shortcut action: " + action);
  const bool restorable = release(app, action, old_shortcut);
  if (auto registered = take(app, action, new_shortcut, *handler); !registered) {
    // An empty new text asks for the release alone: nothing is put back.
    if (restorable && !new_shortcut.empty()) (void)take(app, action, old_shortcut, *handler);
    return registered;
  }
  return {};
}

void page_loaded(App& app, std::string_view label) {
  if (label != MAIN_WINDOW_LABEL) return;
  app.set_shortcut_capture(false);
  // The page that loads puts its stored shortcuts in force on top of the
  // defaults, as at start; a page before it (a reload) may have moved them,
  // so the defaults come back first. Before the setup has registered
  // anything the registrations are left alone.
  auto& held = app.shortcut_actions();
  if (held.empty()) return;
  std::vector<std::pair<std::string, std::string>> moved;  // text, action
  for (const auto& [text, action] : held) {
    const bool is_default = std::any_of(kDefaults.begin(), kDefaults.end(), [&](const DefaultShortcut& d) {
      return d.action == action && d.text == text;
    });
    if (!is_default) moved.emplace_back(text, action);
  }
  for (const auto& [text, action] : moved) (void)release(app, action, text);
  for (const auto& shortcut : kDefaults) {
    if (held.count(shortcut.text) == 0) (void)take(app, shortcut.action, shortcut.text, bind(app, shortcut.handler));
  }
}

Status reset_shortcuts(App& app, const std::string& current_toolbar, const std::string& current_draw,
                       const std::string& current_erase) {
  const std::array<const std::string*, 3> current{&current_toolbar, &current_draw, &current_erase};
  std::array<bool, 3> restorable{};
  for (size_t k = 0; k < kDefaults.size(); ++k) restorable[k] = release(app, kDefaults[k].action, *current[k]);

  for (size_t i = 0; i < kDefaults.size(); ++i) {
    auto registered = take(app, kDefaults[i].action, kDefaults[i].text, bind(app, kDefaults[i].handler));
    if (registered) continue;
    for (size_t taken = 0; taken < i; ++taken) (void)release(app, kDefaults[taken].action, kDefaults[taken].text);
    for (size_t k = 0; k < kDefaults.size(); ++k) {
      if (restorable[k]) (void)take(app, kDefaults[k].action, *current[k], bind(app, kDefaults[k].handler));
    }
    return registered;
  }
  return {};
}

}  // namespace vostrel
