#pragma once

// The notification-area icon on X11: a GtkStatusIcon, which docks in any
// XEmbed tray host and reports button presses and releases. Without a tray
// host the icon stays undocked and nothing fails.

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "platform/tray.h"

namespace vostrel {

class GtkTray final : public Tray {
 public:
  // UI thread, after gtk_init.
  GtkTray();
  ~GtkTray() override;
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  Result<std::shared_ptr<TrayMenuItem>> create_menu_item(std::string id, std::string text,
                                                         bool enabled) override;
  Result<std::shared_ptr<TrayMenu>> create_menu() override;
  // The menu pops up on a press of the left or the right button; presses and
  // releases reach on_icon_event as clicks (down, up), a second or third
  // press in quick succession as a double click. A release that lands on
  // the open menu belongs to the menu only and is not reported as a click.
  Status build_icon(TrayIconSpec spec) override;

  // Whether the icon sits in a tray host now.
  bool is_embedded() const;
  // The icon's rectangle on the screen (x, y, width, height), once docked.
  std::optional<std::array<int, 4>> geometry() const;
  bool menu_shown() const;
  // The open menu's rectangle on the screen (x, y, width, height).
  std::optional<std::array<int, 4>> menu_geometry() const;
  void close_menu();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel
