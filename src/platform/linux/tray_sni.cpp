/*
 * Publishes the tray icon as a StatusNotifierItem on the given D-Bus connection. build_icon parses
 * the introspection XML, exports the item and dbusmenu objects with Impl as their user data,
 * stores the menu, handlers, tooltip and converted icon, then asks for a well-known name of its
 * own and watches for the watcher. Registration with the watcher starts once the name request has
 * an answer, owned or not, and the watcher is present, and runs again each time the watcher
 * appears. Host calls arrive on the GLib main loop and are answered before the user handlers run
 * through guarded. Impl takes over the caller's reference to the connection and releases it with
 * everything else in its destructor.
 */
#include "platform/linux/tray_sni.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <vector>

#include "common/diagnostics.h"
#include "platform/linux/tray_sni_menu.h"

namespace vostrel {
namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
// Caps the RegisterStatusNotifierItem call; on_registered then receives a timeout error and logs
// it.
constexpr int kCallTimeoutMs = 500;

// g_dbus_node_info_new_for_xml parses this in build_icon; the getters must return exactly the
// types declared here.
constexpr char kIntrospection[] = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
 </interface>
</node>)xml";

// Runs a handler from a GDBus or GTK callback: no exception may leave it.
template <typename F>
void guarded(const char* what, F&& f) {
  try {
    // GLib calls these from C, so an exception thrown by a handler is logged through diag_line and
    // stops here.
    f();
  } catch (const std::exception& e) {
    diag_line(std::string(what) + " failed: " + e.what());
  } catch (...) {
    diag_line(std::string(what) + " failed");
  }
}

// The icon as StatusNotifierItem pixmaps carry it: ARGB32 in network byte
// order, that is the bytes A, R, G, B per pixel. An image whose size does
// not match its data becomes the accent colour.
struct ArgbPixmap {
  gint32 width = 32;
  gint32 height = 32;
  std::vector<guint8> bytes;
};

ArgbPixmap argb_pixmap(const RgbaImage& image) {
  ArgbPixmap pixmap;
  const size_t pixels = static_cast<size_t>(image.width) * image.height;
  // A 3000×2 image with 24000 bytes converts; a 5000×1 image falls back whatever its data.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096 ||
      image.rgba.size() != pixels * 4) {
    for (size_t i = 0; i < 32 * 32; ++i) pixmap.bytes.insert(pixmap.bytes.end(), {0xff, 0xff, 0x47, 0x57});
    return pixmap;
  }
  pixmap.width = static_cast<gint32>(image.width);
  pixmap.height = static_cast<gint32>(image.height);
  pixmap.bytes.resize(pixels * 4);
  for (size_t i = 0; i < pixels; ++i) {
    const guint8* in = &image.rgba[i * 4];
    guint8* out = &pixmap.bytes[i * 4];
    out[0] = in[3];
    out[1] = in[0];
    out[2] = in[1];
    out[3] = in[2];
  }
  return pixmap;
}

GVariant* pixmaps(const ArgbPixmap* pixmap) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (pixmap) {
    // The bytes are copied, so the pixmap may change once the variant exists.
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap->bytes.data(), pixmap->bytes.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", pixmap->width, pixmap->height, bytes);
  }
  return g_variant_builder_end(&builder);
}

std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
  return out;
}

std::vector<gint32> ints_of(GVariant* array) {
  std::vector<gint32> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  gint32 value = 0;
  while (g_variant_iter_next(&iter, "i", &value)) out.push_back(value);
  return out;
}

// Each item gets a number of its own in its well-known name.
int next_item_number() {
  // Starts at 1 and grows with each call; with the pid, two items in one process get names ending
  // in -1 and -2.
  static int number = 0;
  return ++number;
}

}  // namespace

struct SniTray::Impl {
  GDBusConnection* bus;
  GDBusNodeInfo* node_info = nullptr;
  // Cancelling it in the destructor makes a pending watcher call end as cancelled, and
  // on_registered then leaves the freed Impl alone.
  GCancellable* cancellable = g_cancellable_new();
  std::shared_ptr<SniTrayMenu> menu;
  std::function<void(const std::string&)> menu_handler;
  std::function<void(const TrayIconEvent&)> icon_handler;
  std::string tooltip;
  ArgbPixmap pixmap;
  // Starts at 1 and is bumped by layout_changed; GetLayout reports it.
  guint32 revision = 1;
  // These four ids are 0 while unset, and the destructor releases only the nonzero ones.
  guint item_registration = 0;
  guint menu_registration = 0;
  guint name_owner = 0;
  guint watcher_watch = 0;
  std::string well_known_name;
  std::optional<bool> name_owned;  // unset until the bus has answered
  bool watcher_present = false;
  // True only after the current watcher accepted the item; reset whenever the watcher appears or
  // vanishes.
  bool registered = false;
  // Built on the first ContextMenu and held by a sunk reference until destroy_popup.
  GtkWidget* popup = nullptr;

  explicit Impl(GDBusConnection* bus) : bus(bus) {}

  ~Impl() {
    // Cancel first, so the pending call cannot call back into this Impl.
    g_cancellable_cancel(cancellable);
    if (watcher_watch) g_bus_unwatch_name(watcher_watch);
    if (name_owner) g_bus_unown_name(name_owner);
    // After these, GDBus has no more callbacks carrying this Impl as user data.
    if (item_registration) g_dbus_connection_unregister_object(bus, item_registration);
    if (menu_registration) g_dbus_connection_unregister_object(bus, menu_registration);
    // The menu is shared and may outlive Impl, while its change callback holds a reference to this
    // Impl, so it is cleared.
    if (menu) menu->set_on_change(nullptr);
    destroy_popup();
    if (node_info) g_dbus_node_info_unref(node_info);
    // The connection is closed and its reference released, since Impl took it over in the
    // constructor.
    g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
    g_object_unref(cancellable);
  }

  std::string bus_name() const {
    // An unset or lost name falls back to the unique name; an empty string if the connection has
    // none.
    if (name_owned.value_or(false)) return well_known_name;
    const gchar* unique = g_dbus_connection_get_unique_name(bus);
    return unique ? unique : "";
  }

  void deliver_click(MouseButton button) {
    guarded("tray icon handler", [&] {
      if (!icon_handler) return;
      // The copy keeps the handler alive even if the handler itself replaces icon_handler.
      auto handler = icon_handler;
      // One host call becomes a press followed by a release of the same button.
      handler({TrayIconEvent::Kind::click, button, ButtonState::down});
      handler({TrayIconEvent::Kind::click, button, ButtonState::up});
    });
  }

  void deliver_menu(const std::string& item_id) {
    guarded("tray menu handler", [&] {
      auto handler = menu_handler;
      if (handler) handler(item_id);
    });
  }

  // --- registration with the watcher

  void register_with_watcher() {
    // has_value, not the value: a lost name still registers, under the unique name.
    if (!watcher_present || !name_owned.has_value()) return;
    const std::string name = bus_name();
    // The watcher name doubles as interface name; this is passed raw, which the cancellable keeps
    // valid.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kCallTimeoutMs, cancellable, &Impl::on_registered, this);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
      // Cancelled means Impl is being destroyed, so data must not be used.
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      // Any other error, including the timeout, leaves registered false.
      if (!cancelled) diag_line(std::string("tray: the watcher refused the item: ") + error->message);
      g_error_free(error);
      return;  // when cancelled, the tray is gone
    }
    g_variant_unref(reply);
    static_cast<Impl*>(data)->registered = true;
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Only the first answer starts registration; later gains or losses of the name update
    // name_owned but do not register again.
    const bool first = !self->name_owned.has_value();
    self->name_owned = true;
    if (first) self->register_with_watcher();
  }

  // Without the well-known name the item goes on under the unique name,
  // which watchers accept as well.
  static void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The same first-answer rule as on_name_acquired, so a lost name still lets registration
    // start.
    const bool first = !self->name_owned.has_value();
    self->name_owned = false;
    if (first) self->register_with_watcher();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcher_present = true;
    // A new owner of the watcher name gets a registration of its own; registered stays false until
    // it answers.
    self->registered = false;
    self->register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcher_present = false;
    // The name state stays; the next appearance registers again.
    self->registered = false;
  }

  // --- org.kde.StatusNotifierItem

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string name = method;
    // Answer first: the handlers may run for a while (a slide animation).
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Activate gives a left click and SecondaryActivate a middle click; Scroll and unknown methods
    // were answered above and do nothing more.
    if (name == "Activate") {
      self->deliver_click(MouseButton::left);
    } else if (name == "SecondaryActivate") {
      self->deliver_click(MouseButton::middle);
    } else if (name == "ContextMenu") {
      gint32 x = 0;
      gint32 y = 0;
      // The coordinates are used as a position on the root window when the popup opens.
      g_variant_get(parameters, "(ii)", &x, &y);
      guarded("tray menu", [&] { self->popup_menu(x, y); });
    }
  }

  static GVariant* get_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError**, gpointer data) {
    // Every declared property not matched below has type s, so the final empty string fits it.
    auto* self = static_cast<Impl*>(data);
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string("vostrel");
    if (name == "Title") return g_variant_new_string(self->tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps(&self->pixmap);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps(nullptr);
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr), self->tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon, overlay and attention names and the theme path
  }

  // --- com.canonical.dbusmenu

  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Null when the icon was built without a menu; every branch then treats the root as childless.
    const SniTrayMenu* menu = self->menu.get();
    const std::string name = method;
    if (name == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = 0;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
      GError* error = nullptr;
      GVariant* layout = dbusmenu_layout(menu, self->revision, parent, depth, strings_of(names), &error);
      g_variant_unref(names);
      if (layout) {
        g_dbus_method_invocation_return_value(invocation, layout);
      } else {
        g_dbus_method_invocation_take_error(invocation, error);
      }
    } else if (name == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(@ai@as)", &ids, &names);
      g_dbus_method_invocation_return_value(invocation,
                                            dbusmenu_group_properties(menu, ints_of(ids), strings_of(names)));
      g_variant_unref(ids);
      g_variant_unref(names);
    } else if (name == "GetProperty") {
      gint32 id = 0;
      const gchar* property = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &property);
      if (GVariant* value = dbusmenu_property(menu, id, property)) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no property %s of menu item %d", property, id);
      }
    } else if (name == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      // Id 0 is accepted although it has no item; clicked(0) then finds nothing and delivers
      // nothing.
      if (id != 0 && !(menu && menu->item(id))) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no menu item with id %d", id);
        return;
      }
      const std::string event_id = event;
      // Answering before the handler runs keeps a long handler from holding up the host.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (event_id == "clicked") self->clicked(id);
    } else if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      std::vector<gint32> clicked;
      gint32 id = 0;
      const gchar* event = nullptr;
      // Unknown ids are collected as errors while the rest of the group is still handled.
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (id != 0 && !(menu && menu->item(id))) {
          g_variant_builder_add(&errors, "i", id);
        } else if (std::string(event) == "clicked") {
          clicked.push_back(id);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      // Clicks follow the reply, in the order the host sent them.
      for (gint32 item : clicked) self->clicked(item);
    } else if (name == "AboutToShow") {
      // Never asks the host to refetch; layout changes go out through LayoutUpdated.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      GVariant* ids = nullptr;
      g_variant_get(parameters, "(@ai)", &ids);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      for (gint32 id : ints_of(ids)) {
        if (id != 0 && !(menu && menu->item(id))) g_variant_builder_add(&errors, "i", id);
      }
      g_variant_unref(ids);
      // updatesNeeded is always empty; idErrors lists the unknown ids.
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_builder_end(&errors)));
    }
  }

  static GVariant* get_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError**, gpointer) {
    const std::string name = property;
    // Declares dbusmenu protocol version 3; the other property names are answered with fixed
    // values.
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  void clicked(gint32 dbus_id) {
    // Unknown and disabled items drop the click without an error; the host's numeric id becomes
    // the item's own string id here.
    const SniTrayMenuItem* item = menu ? menu->item(dbus_id) : nullptr;
    if (!item || !item->enabled()) return;
    const std::string item_id = item->id();
    deliver_menu(item_id);
  }

  void layout_changed() {
    // The signal carries the new revision, so GetLayout agrees with it afterwards.
    ++revision;
    // The cached popup shows the old items and is rebuilt on the next ContextMenu.
    destroy_popup();
    g_dbus_connection_emit_signal(bus, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", revision, 0), nullptr);
  }

  // --- the menu that ContextMenu opens, for hosts that show none themselves

  void destroy_popup() {
    if (!popup) return;
    // Destroying the widget and then releasing the sunk reference from popup_menu frees it.
    gtk_widget_destroy(popup);
    g_object_unref(popup);
    popup = nullptr;
  }

  static void on_popup_item(GtkMenuItem* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The id copy attached in popup_menu; without it the activation is ignored.
    const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(widget), "vostrel-item-id"));
    if (id) self->deliver_menu(*id);
  }

  void popup_menu(gint32 x, gint32 y) {
    GdkDisplay* display = gdk_display_get_default();
    // Without a menu or a GDK display nothing opens; the host's call was already answered.
    if (!menu || !display) return;
    // Built once and reused until layout_changed drops it.
    if (!popup) {
      popup = gtk_menu_new();
      // Takes over the floating reference so the menu lives until destroy_popup.
      g_object_ref_sink(popup);
      for (const auto& item : menu->items()) {
        // The label is shown as given, with no mnemonic parsing.
        GtkWidget* widget = gtk_menu_item_new_with_label(item->text().c_str());
        gtk_widget_set_sensitive(widget, item->enabled());
        // Each widget carries a heap copy of its item's id, freed by the destroy notify together
        // with the widget.
        g_object_set_data_full(G_OBJECT(widget), "vostrel-item-id", new std::string(item->id()),
                               [](gpointer p) { delete static_cast<std::string*>(p); });
        // this is the user data, and the destructor destroys the popup before Impl goes away.
        g_signal_connect(widget, "activate", G_CALLBACK(&Impl::on_popup_item), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(popup), widget);
        gtk_widget_show(widget);
      }
    }
    // The host's click is not ours to see: a press of our own stands in for
    // it, so the menu can take the pointer grab.
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // The event holds its own reference to the root window, which gdk_event_free releases.
    trigger->button.window = GDK_WINDOW(g_object_ref(root));
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = GDK_BUTTON_SECONDARY;
    trigger->button.x_root = x;
    trigger->button.y_root = y;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      // The seat's pointer is set as the event's device so the menu knows which device to grab.
      gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
    }
    // A 1×1 rectangle at the host's point, with both gravities north-west, puts the menu's
    // top-left corner at (x, y).
    const GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           trigger);
    gdk_event_free(trigger);
  }
};

// Impl takes over the connection reference and owns it from here on.
SniTray::SniTray(GDBusConnection* bus) : impl_(std::make_unique<Impl>(bus)) {}
SniTray::~SniTray() = default;

Result<std::shared_ptr<TrayMenuItem>> SniTray::create_menu_item(std::string id, std::string text,
                                                                bool enabled) {
  return std::shared_ptr<TrayMenuItem>(
      std::make_shared<SniTrayMenuItem>(std::move(id), std::move(text), enabled));
}

Result<std::shared_ptr<TrayMenu>> SniTray::create_menu() {
  return std::shared_ptr<TrayMenu>(std::make_shared<SniTrayMenu>());
}

Status SniTray::build_icon(TrayIconSpec spec) {
  Impl& impl = *impl_;
  // One icon per tray: a nonzero item registration means it was built already.
  if (impl.item_registration) return fail("tray: the icon exists already");
  auto menu = std::dynamic_pointer_cast<SniTrayMenu>(spec.menu);
  // A missing menu is allowed; a menu of another type is refused.
  if (spec.menu && !menu) return fail("tray: the menu was not made by this tray");

  GError* error = nullptr;
  impl.node_info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!impl.node_info) {
    std::string message = std::string("tray: ") + error->message;
    g_error_free(error);
    return fail(message);
  }
  // Getters for both interfaces; no setter, since every declared property is read-only.
  static const GDBusInterfaceVTable item_vtable{&Impl::on_item_call, &Impl::get_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable{&Impl::on_menu_call, &Impl::get_menu_property, nullptr, {}};
  // Both objects get &impl as user data, which stays stable because Impl lives behind impl_.
  impl.item_registration = g_dbus_connection_register_object(
      impl.bus, kItemPath, g_dbus_node_info_lookup_interface(impl.node_info, kItemInterface), &item_vtable,
      &impl, nullptr, &error);
  // The menu object is exported only after the item succeeded, so error comes from whichever call
  // failed.
  if (impl.item_registration) {
    impl.menu_registration = g_dbus_connection_register_object(
        impl.bus, kMenuPath, g_dbus_node_info_lookup_interface(impl.node_info, kMenuInterface), &menu_vtable,
        &impl, nullptr, &error);
  }
  if (!impl.menu_registration) {
    std::string message = std::string("tray: ") + error->message;
    g_error_free(error);
    // Rolling back the item object leaves nothing exported after a failure.
    if (impl.item_registration) g_dbus_connection_unregister_object(impl.bus, impl.item_registration);
    impl.item_registration = 0;
    return fail(message);
  }

  impl.menu = std::move(menu);
  impl.menu_handler = std::move(spec.on_menu_event);
  impl.icon_handler = std::move(spec.on_icon_event);
  impl.tooltip = std::move(spec.tooltip);
  impl.pixmap = argb_pixmap(spec.icon);
  // The callback refers to this Impl; the destructor clears it before Impl goes away.
  if (impl.menu) impl.menu->set_on_change([&impl] { impl.layout_changed(); });

  // With pid 1234 the first item is named org.kde.StatusNotifierItem-1234-1.
  impl.well_known_name =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(next_item_number());
  // DO_NOT_QUEUE makes a taken name call on_name_lost instead of waiting, and the item goes on
  // under its unique name.
  impl.name_owner = g_bus_own_name_on_connection(impl.bus, impl.well_known_name.c_str(),
                                                 G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &Impl::on_name_acquired,
                                                 &Impl::on_name_lost, &impl, nullptr);
  // GLib calls one of the two handlers once the watcher's state is known, so an already running
  // watcher leads to registration.
  impl.watcher_watch =
      g_bus_watch_name_on_connection(impl.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &Impl::on_watcher_appeared, &Impl::on_watcher_vanished, &impl, nullptr);
  // Success means the objects are exported; the watcher's answer comes later and shows in
  // registered().
  return {};
}

std::string SniTray::bus_name() const {
  // The well-known name only once it is owned, else the unique name.
  return impl_->bus_name();
}

bool SniTray::registered() const {
  return impl_->registered;
}

bool SniTray::menu_shown() const {
  // True only while a popup exists and is visible.
  return impl_->popup && gtk_widget_get_visible(impl_->popup);
}

void SniTray::close_menu() {
  // Hides the popup but keeps it for the next ContextMenu.
  if (impl_->popup) gtk_menu_popdown(GTK_MENU(impl_->popup));
}

}  // namespace vostrel
