/*
 * Exports a StatusNotifierItem and a dbusmenu object on SniTray's own GDBus connection and keeps
 * them registered with the watcher. build_icon registers both objects, stores the handlers and
 * icon data, then asks for a well-known name and watches the watcher's name; those asynchronous
 * callbacks drive register_with_watcher, which goes ahead only once the name request is answered
 * either way and a watcher is present. Host calls arrive through on_item_call and on_menu_call and
 * end in the icon or menu handler; ContextMenu instead pops up a GTK menu built from the items.
 * The destructor cancels pending calls and undoes each export before closing the bus.
 */
#include "platform/linux/tray/tray_sni.h"

#include <unistd.h>

#include <exception>
#include <optional>
#include <vector>

#include "common/diagnostics.h"
#include "common/guarded.h"
#include "platform/linux/tray/tray_sni_internal.h"

namespace vostrel {
namespace {

using sni::kCallTimeoutMs;
using sni::kIntrospection;
using sni::kItemInterface;
using sni::kItemPath;
using sni::kMenuInterface;
using sni::kMenuPath;
using sni::kWatcherName;
using sni::kWatcherPath;

// Each item gets a number of its own in its well-known name.
int next_item_number() {
  // Counts items across all trays in the process, starting at 1, so two trays with the same
  // process id still get distinct names.
  static int number = 0;
  return ++number;
}

}  // namespace

SniTray::Impl::~Impl() {
  // Cancelling first makes a pending on_registered see G_IO_ERROR_CANCELLED and return before it
  // touches this Impl.
  g_cancellable_cancel(cancellable);
  // Name watching and ownership end before the bus closes, so no name callback reaches a destroyed
  // Impl.
  if (watcher_watch) g_bus_unwatch_name(watcher_watch);
  if (name_owner) g_bus_unown_name(name_owner);
  if (item_registration) g_dbus_connection_unregister_object(bus, item_registration);
  if (menu_registration) g_dbus_connection_unregister_object(bus, menu_registration);
  // The menu is shared and may outlive the tray; its change callback captures this Impl and is
  // cleared here.
  if (menu) menu->set_on_change(nullptr);
  destroy_popup();
  if (node_info) g_dbus_node_info_unref(node_info);
  // The close is started without waiting for it; the reference dropped next is the one taken over
  // in the constructor.
  g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
  g_object_unref(bus);
  g_object_unref(cancellable);
}

std::string SniTray::Impl::bus_name() const {
  // An unset or false name_owned gives the unique name; a connection without one gives an empty
  // string.
  if (name_owned.value_or(false)) return well_known_name;
  const gchar* unique = g_dbus_connection_get_unique_name(bus);
  return unique ? unique : "";
}

// The host reports only an activation, not separate presses, so one call becomes a press and a
// release of the same button; the handler is copied so reassigning icon_handler during the call
// leaves the running function intact.
void SniTray::Impl::deliver_click(MouseButton button) {
  guarded("tray icon handler", [&] {
    if (!icon_handler) return;
    auto handler = icon_handler;
    handler({TrayIconEvent::Kind::click, button, ButtonState::down});
    handler({TrayIconEvent::Kind::click, button, ButtonState::up});
  });
}

void SniTray::Impl::deliver_menu(const std::string& item_id) {
  guarded("tray menu handler", [&] {
    // Copied for the same reason as in deliver_click: a handler that replaces menu_handler does
    // not destroy itself while running.
    auto handler = menu_handler;
    if (handler) handler(item_id);
  });
}

// --- registration with the watcher

void SniTray::Impl::register_with_watcher() {
  // Both conditions are awaited: name_owned gets a value only when the name is acquired or lost,
  // and whichever of the two callbacks arrives last calls this again, so their order does not
  // matter.
  if (!watcher_present || !name_owned.has_value()) return;
  const std::string name = bus_name();
  // The call is asynchronous, with this Impl as its data; the shared cancellable lets the
  // destructor stop the reply from reaching a freed Impl.
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                         cancellable, &Impl::on_registered, this);
}

void SniTray::Impl::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (!cancelled) diag_line(std::string("tray: the watcher refused the item: ") + error->message);
    g_error_free(error);
    return;  // when cancelled, the tray is gone
  }
  g_variant_unref(reply);
  // The Impl is touched only after success, because on cancellation it may already be gone.
  static_cast<Impl*>(data)->registered = true;
}

void SniTray::Impl::on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // Only the first answer triggers registration; a later change, such as losing a name once
  // acquired, updates name_owned and so what bus_name returns, without registering again.
  const bool first = !self->name_owned.has_value();
  self->name_owned = true;
  if (first) self->register_with_watcher();
}

// Without the well-known name the item goes on under the unique name,
// which watchers accept as well.
void SniTray::Impl::on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const bool first = !self->name_owned.has_value();
  self->name_owned = false;
  if (first) self->register_with_watcher();
}

// A newly appeared watcher, including one that restarted, does not know the item, so registered is
// reset and the item registers again.
void SniTray::Impl::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  self->watcher_present = true;
  self->registered = false;
  self->register_with_watcher();
}

// With the watcher gone the registration is lost; the next appearance registers again.
void SniTray::Impl::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  self->watcher_present = false;
  self->registered = false;
}

// --- the method calls: org.kde.StatusNotifierItem here, com.canonical.dbusmenu
// answered by the menu

void SniTray::Impl::on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                 gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const std::string name = method;
  // Answer first: the handlers may run for a while (a slide animation).
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate") {
    self->deliver_click(MouseButton::left);
  } else if (name == "SecondaryActivate") {
    self->deliver_click(MouseButton::middle);
  } else if (name == "ContextMenu") {
    gint32 x = 0;
    gint32 y = 0;
    // The host passes the screen position for the menu as two 32-bit integers.
    g_variant_get(parameters, "(ii)", &x, &y);
    guarded("tray menu", [&] { self->popup_menu(x, y); });
  }
}

void SniTray::Impl::on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                 gpointer data) {
  // The dbusmenu protocol is answered from the menu and the current revision; a clicked entry
  // comes back by its dbus id.
  auto* self = static_cast<Impl*>(data);
  answer_dbusmenu_call(self->menu.get(), self->revision, method, parameters, invocation,
                       [self](gint32 dbus_id) { self->clicked(dbus_id); });
}

void SniTray::Impl::clicked(gint32 dbus_id) {
  // Ids the menu does not know, or that belong to disabled items, are ignored, e.g. an event for
  // an entry the host still shows after the menu changed.
  const LabelledTrayMenuItem* item = menu ? menu->item(dbus_id) : nullptr;
  if (!item || !item->enabled()) return;
  // The id is copied before delivery, so a handler that changes the menu does not leave a dangling
  // reference.
  const std::string item_id = item->id();
  deliver_menu(item_id);
}

// --- the menu that ContextMenu opens, for hosts that show none themselves

void SniTray::Impl::destroy_popup() {
  // The popup is built lazily and null means none; destroy then unref matches the ref_sink taken
  // at creation.
  if (!popup) return;
  gtk_widget_destroy(popup);
  g_object_unref(popup);
  popup = nullptr;
}

void SniTray::Impl::on_popup_item(GtkMenuItem* widget, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // Each popup entry carries a copy of its item id, owned by the widget and deleted when the
  // widget is finalized.
  const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(widget), "vostrel-item-id"));
  if (id) self->deliver_menu(*id);
}

// Built from the menu's items on the first ContextMenu; later calls reuse that same popup.
void SniTray::Impl::popup_menu(gint32 x, gint32 y) {
  GdkDisplay* display = gdk_display_get_default();
  // Without a menu or a display, ContextMenu opens nothing.
  if (!menu || !display) return;
  if (!popup) {
    popup = gtk_menu_new();
    g_object_ref_sink(popup);
    for (const auto& item : menu->items()) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item->text().c_str());
      gtk_widget_set_sensitive(widget, item->enabled());
      g_object_set_data_full(G_OBJECT(widget), "vostrel-item-id", new std::string(item->id()),
                             [](gpointer p) { delete static_cast<std::string*>(p); });
      g_signal_connect(widget, "activate", G_CALLBACK(&Impl::on_popup_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(popup), widget);
      gtk_widget_show(widget);
    }
  }
  // The host's click is not ours to see: a press of our own stands in for
  // it, so the menu can take the pointer grab.
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  // The event holds its own reference to the root window, released by gdk_event_free below.
  trigger->button.window = GDK_WINDOW(g_object_ref(root));
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.button = GDK_BUTTON_SECONDARY;
  trigger->button.x_root = x;
  trigger->button.y_root = y;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    // The pointer device lets GTK find the seat to grab; without a default seat the event has no
    // device.
    gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
  }
  // A 1 by 1 rectangle with both gravities north-west puts the menu's top-left corner at the
  // point: ContextMenu(800, 20) places it at 800, 20, unless GTK moves it to fit the screen.
  const GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(popup), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
}

// Impl takes over the bus reference and closes and drops it in its destructor.
SniTray::SniTray(GDBusConnection* bus) : impl_(std::make_unique<Impl>(bus)) {}
SniTray::~SniTray() = default;

Result<std::shared_ptr<TrayMenuItem>> SniTray::create_menu_item(std::string id, std::string text,
                                                                bool enabled) {
  // These items hold only id, text and enabled state; widgets exist only in the popup.
  return std::shared_ptr<TrayMenuItem>(
      std::make_shared<LabelledTrayMenuItem>(std::move(id), std::move(text), enabled));
}

Result<std::shared_ptr<TrayMenu>> SniTray::create_menu() {
  return std::shared_ptr<TrayMenu>(std::make_shared<SniTrayMenu>());
}

Status SniTray::build_icon(TrayIconSpec spec) {
  Impl& impl = *impl_;
  // A nonzero item registration marks an icon already built.
  if (impl.item_registration) return fail("tray: the icon exists already");
  auto menu = std::dynamic_pointer_cast<SniTrayMenu>(spec.menu);
  if (spec.menu && !menu) return fail("tray: the menu was not made by this tray");

  GError* error = nullptr;
  // Parsed before registering because the interface info passed to both registrations comes from
  // node_info, which Impl keeps until destruction.
  impl.node_info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!impl.node_info) {
    std::string message = std::string("tray: ") + error->message;
    g_error_free(error);
    return fail(message);
  }
  // Static, because GDBus uses the vtable for as long as the object stays registered; the
  // set-property slot is null, so the properties cannot be written.
  static const GDBusInterfaceVTable item_vtable{&Impl::on_item_call, &Impl::get_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable{&Impl::on_menu_call, &Impl::get_menu_property, nullptr, {}};
  impl.item_registration = g_dbus_connection_register_object(
      impl.bus, kItemPath, g_dbus_node_info_lookup_interface(impl.node_info, kItemInterface), &item_vtable,
      &impl, nullptr, &error);
  if (impl.item_registration) {
    impl.menu_registration = g_dbus_connection_register_object(
        impl.bus, kMenuPath, g_dbus_node_info_lookup_interface(impl.node_info, kMenuInterface), &menu_vtable,
        &impl, nullptr, &error);
  }
  // Covers both failures, since error is set in each: the item failed and the menu was never
  // tried, or the menu failed after the item was exported.
  if (!impl.menu_registration) {
    std::string message = std::string("tray: ") + error->message;
    g_error_free(error);
    if (impl.item_registration) g_dbus_connection_unregister_object(impl.bus, impl.item_registration);
    // Reset so a later build_icon is not refused as already built.
    impl.item_registration = 0;
    return fail(message);
  }

  impl.menu = std::move(menu);
  impl.menu_handler = std::move(spec.on_menu_event);
  impl.icon_handler = std::move(spec.on_icon_event);
  impl.tooltip = std::move(spec.tooltip);
  impl.pixmap = sni::argb_pixmap(spec.icon);
  // The callback captures Impl by reference; the destructor clears it.
  if (impl.menu) impl.menu->set_on_change([&impl] { impl.layout_changed(); });

  // Process id 4321 and the second item give org.kde.StatusNotifierItem-4321-2.
  impl.well_known_name =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(next_item_number());
  // Without queueing, a name already taken makes on_name_lost fire at once instead of waiting;
  // either callback lets registration proceed under one name or the other.
  impl.name_owner = g_bus_own_name_on_connection(impl.bus, impl.well_known_name.c_str(),
                                                 G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &Impl::on_name_acquired,
                                                 &Impl::on_name_lost, &impl, nullptr);
  // The watch reports appeared or vanished once at the start, so a watcher already running
  // triggers registration without further events.
  impl.watcher_watch =
      g_bus_watch_name_on_connection(impl.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &Impl::on_watcher_appeared, &Impl::on_watcher_vanished, &impl, nullptr);
  return {};
}

std::string SniTray::bus_name() const {
  return impl_->bus_name();
}

bool SniTray::registered() const {
  return impl_->registered;
}

bool SniTray::menu_shown() const {
  // True only while the popup exists and is popped up.
  return impl_->popup && gtk_widget_get_visible(impl_->popup);
}

void SniTray::close_menu() {
  if (impl_->popup) gtk_menu_popdown(GTK_MENU(impl_->popup));
}

}  // namespace vostrel
