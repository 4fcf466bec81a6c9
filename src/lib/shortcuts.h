#pragma once

// The three global-shortcut actions, their handlers, and the commands that
// move them to other key combinations. The shortcut service's registrations
// are the only record of which text belongs to which action.

#include <optional>
#include <string>
#include <string_view>

#include "lib/app.h"
#include "platform/global_shortcuts.h"
#include "platform/result.h"

namespace vostrel {

inline constexpr const char* DEFAULT_TOOLBAR_SHORTCUT = "Alt+M";
inline constexpr const char* DEFAULT_DRAW_SHORTCUT = "Alt+P";
inline constexpr const char* DEFAULT_ERASE_SHORTCUT = "Alt+E";
inline constexpr const char* TOGGLE_DRAWING_EVENT = "toggle-drawing";
inline constexpr const char* SHORTCUT_PRESSED_EVENT = "shortcut-pressed";

// Press only: runs toggle_window and drops its answer.
void on_toggle_window_shortcut(App& app, const std::string& shortcut, ShortcutState state);
// Press only: emits "toggle-drawing" with a null payload.
void on_toggle_drawing_shortcut(App& app, const std::string& shortcut, ShortcutState state);
// Press only: emits "clear-drawing" with a null payload.
void on_clear_drawing_shortcut(App& app, const std::string& shortcut, ShortcutState state);

// The handler of an action ("toolbar", "draw", "erase", exact case), bound
// to the app; nothing for any other text.
std::optional<ShortcutHandler> shortcut_handler(App& app, const std::string& action);

// Registers "Alt+M", "Alt+P", "Alt+E"; stops at the first failure.
Status register_default_shortcuts(App& app);

// Moves an action from `old_shortcut` to `new_shortcut`. An unknown action
// is refused before anything is released; when the new text cannot be
// registered, the old one is registered again if it was this action's and
// its release succeeded, and the service's text is answered. An empty
// `new_shortcut` only releases: the action is left without a shortcut (the
// page breaks a cycle of stored shortcuts this way) and the service's text
// is answered.
Status update_shortcut(App& app, const std::string& action, const std::string& old_shortcut,
                       const std::string& new_shortcut);

// A new document has loaded in the window `label`. For the control-bar
// page: a capture mode left on by the page before it (a reload while a card
// listened) ends, and shortcuts that page had moved go back to the defaults,
// which the new page's load expects to find (as at start).
void page_loaded(App& app, std::string_view label);

// Releases the three current texts and registers the defaults. When a default
// cannot be registered, the defaults already taken are released and each
// current text that was its action's and was released is registered again;
// the first failure's text is answered.
Status reset_shortcuts(App& app, const std::string& current_toolbar, const std::string& current_draw,
                       const std::string& current_erase);

}  // namespace vostrel
