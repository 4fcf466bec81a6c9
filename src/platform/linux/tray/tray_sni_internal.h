#pragma once

// The StatusNotifierItem's state, shared by the item on the bus
// (tray_sni.cpp: its name, the watcher, the method calls and the menu that
// ContextMenu opens) and by what it shows the host (tray_sni_properties.cpp:
// the introspection data, the properties and the signals).

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/tray/tray_sni.h"
#include "platform/linux/tray/tray_sni_menu.h"

namespace vostrel {
namespace sni {

inline constexpr char kItemPath[] = "/StatusNotifierItem";
inline constexpr char kMenuPath[] = "/MenuBar";
inline constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
inline constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
inline constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
inline constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
inline constexpr int kCallTimeoutMs = 500;

// The introspection data of both interfaces.
extern const char kIntrospection[];

// The icon as StatusNotifierItem pixmaps carry it: ARGB32 in network byte
// order, that is the bytes A, R, G, B per pixel.
struct ArgbPixmap {
  gint32 width = 32;
  gint32 height = 32;
  std::vector<guint8> bytes;
};

// An image whose size does not match its data becomes the accent colour.
ArgbPixmap argb_pixmap(const RgbaImage& image);

}  // namespace sni

struct SniTray::Impl {
  GDBusConnection* bus;
  GDBusNodeInfo* node_info = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  std::shared_ptr<SniTrayMenu> menu;
  std::function<void(const std::string&)> menu_handler;
  std::function<void(const TrayIconEvent&)> icon_handler;
  std::string tooltip;
  sni::ArgbPixmap pixmap;
  guint32 revision = 1;
  guint item_registration = 0;
  guint menu_registration = 0;
  guint name_owner = 0;
  guint watcher_watch = 0;
  std::string well_known_name;
  std::optional<bool> name_owned;  // unset until the bus has answered
  bool watcher_present = false;
  bool registered = false;
  GtkWidget* popup = nullptr;

  explicit Impl(GDBusConnection* bus) : bus(bus) {}
  ~Impl();

  std::string bus_name() const;
  void deliver_click(MouseButton button);
  void deliver_menu(const std::string& item_id);

  // --- registration with the watcher
  void register_with_watcher();
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data);
  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data);
  static void on_name_lost(GDBusConnection*, const gchar*, gpointer data);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data);

  // --- the method calls of both interfaces
  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  void clicked(gint32 dbus_id);

  // --- properties and signals (tray_sni_properties.cpp)
  static GVariant* get_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError**, gpointer data);
  static GVariant* get_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError**, gpointer);
  // The menu changed: a new revision, announced with LayoutUpdated.
  void layout_changed();

  // --- the menu that ContextMenu opens, for hosts that show none themselves
  void destroy_popup();
  static void on_popup_item(GtkMenuItem* widget, gpointer data);
  void popup_menu(gint32 x, gint32 y);
};

}  // namespace vostrel
