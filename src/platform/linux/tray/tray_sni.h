#pragma once

// The notification-area icon for desktops whose panel hosts only
// StatusNotifierItems (a StatusNotifierWatcher on the session bus, no XEmbed
// tray): the item and its menu (com.canonical.dbusmenu) are exported with
// GDBus and registered with the watcher, again whenever a watcher appears.
// The host's Activate (a left click) reaches on_icon_event as a press and
// then a release of the left button, SecondaryActivate as the same for the
// middle button; ContextMenu opens the menu without an icon event.

#include <chrono>
#include <memory>
#include <string>

#include "platform/tray.h"

typedef struct _GDBusConnection GDBusConnection;

namespace vostrel {

// UI thread. A new private connection to the session bus that the
// environment names (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus),
// waiting at most `timeout`; null when there is none or it does not answer
// in time. Never starts a bus.
GDBusConnection* connect_session_bus(std::chrono::milliseconds timeout);

// UI thread, a bounded wait. Whether a StatusNotifierWatcher owns its name.
bool status_notifier_watcher_present(GDBusConnection* bus);

class SniTray final : public Tray {
 public:
  // UI thread. Takes over the reference to `bus` (not null) and closes the
  // connection when the tray ends.
  explicit SniTray(GDBusConnection* bus);
  ~SniTray() override;
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  Result<std::shared_ptr<TrayMenuItem>> create_menu_item(std::string id, std::string text,
                                                         bool enabled) override;
  Result<std::shared_ptr<TrayMenu>> create_menu() override;
  // Exports the item and the menu and registers with the watcher; fails only
  // when the objects cannot be exported. Never waits for the bus.
  Status build_icon(TrayIconSpec spec) override;

  // The bus name the item is known by (a well-known name once owned, else
  // the connection's unique name).
  std::string bus_name() const;
  // Whether the watcher accepted the item.
  bool registered() const;
  // The menu that ContextMenu pops up.
  bool menu_shown() const;
  void close_menu();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel
