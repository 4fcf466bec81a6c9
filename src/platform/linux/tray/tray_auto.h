#pragma once

// The notification-area icon, in whichever form the desktop hosts: a
// GtkStatusIcon when an XEmbed tray runs, a StatusNotifierItem when only a
// StatusNotifierWatcher does, else a GtkStatusIcon again (it docks when a
// tray host appears later). The choice is made once, when the icon is built.

#include <memory>
#include <optional>

#include "platform/tray.h"

namespace vostrel {

class AutoTray final : public Tray {
 public:
  enum class Backend { xembed, status_notifier };

  // UI thread, after gtk_init.
  AutoTray();
  ~AutoTray() override;
  AutoTray(const AutoTray&) = delete;
  AutoTray& operator=(const AutoTray&) = delete;

  Result<std::shared_ptr<TrayMenuItem>> create_menu_item(std::string id, std::string text,
                                                         bool enabled) override;
  Result<std::shared_ptr<TrayMenu>> create_menu() override;
  // Chooses the form (waits at most about a second for the session bus),
  // then builds the icon in it.
  Status build_icon(TrayIconSpec spec) override;

  // The form chosen; none before build_icon.
  std::optional<Backend> backend() const;
  // The chosen tray, for its own queries; null before build_icon.
  Tray* chosen() const;

 private:
  std::shared_ptr<Tray> backend_tray_;
  std::optional<Backend> backend_;
};

}  // namespace vostrel
