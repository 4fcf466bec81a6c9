/*
 * Builds the tray menu and icon and routes their events. The callbacks in the icon spec hold the
 * app by reference, so the app must outlive the tray. The release of a left click toggles the
 * control bar, and the menu ids pick show or quit.
 */
#include "lib/tray_handlers.h"

#include "window/window_commands.h"

namespace vostrel {

Status build_tray(App& app) {
  Tray& tray = app.shell().tray();
  auto quit = tray.create_menu_item(QUIT_ITEM_ID, "Quit", true);
  if (!quit) return fail(quit.error());
  auto show = tray.create_menu_item(SHOW_ITEM_ID, "Show", true);
  if (!show) return fail(show.error());
  auto menu = tray.create_menu();
  if (!menu) return fail(menu.error());
  // Show is appended first so it sits above Quit; either failure stops before the icon is built.
  if (auto appended = (*menu)->append(*show); !appended) return appended;
  if (auto appended = (*menu)->append(*quit); !appended) return appended;

  TrayIconSpec spec;
  spec.menu = *menu;
  spec.tooltip = TRAY_TOOLTIP;
  spec.icon = app.default_icon();
  spec.on_menu_event = [&app](const std::string& id) { handle_tray_menu_event(app, id); };
  spec.on_icon_event = [&app](const TrayIconEvent& event) { handle_tray_icon_event(app, event); };
  return tray.build_icon(std::move(spec));
}

void handle_tray_icon_event(App& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::click && event.button == MouseButton::left &&
      event.state == ButtonState::up) {
    (void)toggle_window(app);
  }
}

void handle_tray_menu_event(App& app, const std::string& item_id) {
  if (item_id == QUIT_ITEM_ID) {
    quit_app(app, 0);
  } else if (item_id == SHOW_ITEM_ID) {
    show_main_window(app);
  }
}

// stop_recording blocks until the file is finalized, so the exit is requested only after that.
void quit_app(App& app, int code) {
  app.recorder().stop_recording();
  app.shell().exit(code);
}

}  // namespace vostrel
