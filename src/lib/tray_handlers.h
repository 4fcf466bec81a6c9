#pragma once

// The tray icon's menu ("Show", "Quit") and its two handlers.

#include <string>

#include "lib/app.h"
#include "platform/result.h"
#include "platform/tray.h"

namespace vostrel {

inline constexpr const char* TRAY_TOOLTIP = "Vostrel";
inline constexpr const char* SHOW_ITEM_ID = "show";
inline constexpr const char* QUIT_ITEM_ID = "quit";

// Creates "quit", then "show", the menu (Show above Quit) and the icon with
// the default window icon; the first failure is answered as the shell's.
Status build_tray(App& app);

// The release of a left click toggles the control bar; everything else is
// ignored.
void handle_tray_icon_event(App& app, const TrayIconEvent& event);

// "show" brings the control bar in, "quit" ends the process; other ids are
// ignored.
void handle_tray_menu_event(App& app, const std::string& item_id);

// Stops a running recording (its file is finalized first), then asks the
// shell to exit with `code`. Quit, SIGINT, SIGTERM and SIGHUP all end this way.
void quit_app(App& app, int code);

}  // namespace vostrel
