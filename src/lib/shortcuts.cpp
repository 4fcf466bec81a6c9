#include "lib/shortcuts.h"

#include <array>
#include <vector>

#include "lib/drawing_commands.h"
#include "window/window_commands.h"

namespace vostrel {
namespace {

using ActionHandler = void (*)(App&, const std::string&, ShortcutState);

ShortcutHandler bind(App& app, ActionHandler handler) {
  return [&app, handler](const std::string& shortcut, ShortcutState state) { handler(app, shortcut, state); };
}

struct DefaultShortcut {
  const char* text;
  ActionHandler handler;
};

constexpr std::array<DefaultShortcut, 3> kDefaults{{
    {DEFAULT_TOOLBAR_SHORTCUT, on_toggle_window_shortcut},
    {DEFAULT_DRAW_SHORTCUT, on_toggle_drawing_shortcut},
    {DEFAULT_ERASE_SHORTCUT, on_clear_drawing_shortcut},
}};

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
    if (auto registered =
            app.shell().global_shortcuts().register_shortcut(shortcut.text, bind(app, shortcut.handler));
        !registered) {
      return registered;
    }
  }
  return {};
}

Status update_shortcut(App& app, const std::string& action, const std::string& old_shortcut,
                       const std::string& new_shortcut) {
  auto handler = shortcut_handler(app, action);
  if (!handler) return fail("Unknown shortcut action: " + action);
  GlobalShortcuts& service = app.shell().global_shortcuts();
  (void)service.unregister_shortcut(old_shortcut);
  if (auto registered = service.register_shortcut(new_shortcut, *handler); !registered) {
    (void)service.register_shortcut(old_shortcut, *handler);
    return registered;
  }
  return {};
}

Status reset_shortcuts(App& app, const std::string& current_toolbar, const std::string& current_draw,
                       const std::string& current_erase) {
  GlobalShortcuts& service = app.shell().global_shortcuts();
  const std::array<const std::string*, 3> current{&current_toolbar, &current_draw, &current_erase};
  for (const std::string* text : current) (void)service.unregister_shortcut(*text);

  for (size_t i = 0; i < kDefaults.size(); ++i) {
    auto registered = service.register_shortcut(kDefaults[i].text, bind(app, kDefaults[i].handler));
    if (registered) continue;
    for (size_t taken = 0; taken < i; ++taken) (void)service.unregister_shortcut(kDefaults[taken].text);
    for (size_t k = 0; k < kDefaults.size(); ++k) {
      (void)service.register_shortcut(*current[k], bind(app, kDefaults[k].handler));
    }
    return registered;
  }
  return {};
}

}  // namespace vostrel
