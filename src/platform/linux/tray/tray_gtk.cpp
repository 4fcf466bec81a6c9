/*
 * Builds the X11 tray icon on a GtkStatusIcon with a GTK menu. GtkTray makes menu items and a menu
 * that wrap GTK widgets; build_icon then creates the status icon, stores the handlers in Impl, and
 * connects the icon's press and release signals and the menu's release signal. All items share one
 * handler slot with Impl, so filling it in build_icon still reaches items made earlier. Impl
 * remembers the button whose press opened the menu, so that button's release is reported once as
 * an icon click when it lands outside the menu, and not at all when it lands over it.
 */
#include "platform/linux/tray/tray_gtk.h"

#include <gtk/gtk.h>

#include <exception>
#include <functional>
#include <vector>

#include "common/diagnostics.h"
#include "common/guarded.h"
#include "platform/linux/gtk/pixbuf_rgba.h"

// GtkStatusIcon is deprecated in GTK 3 but is the XEmbed tray icon that
// reports presses and releases; nothing else in GTK 3 does.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vostrel {
namespace {

// A reference to a GObject that is dropped with its owner.
template <typename T>
struct GObjectRef {
  // Takes over one reference the caller already holds; a null object is allowed and skipped on
  // destruction.
  explicit GObjectRef(T* object) : object(object) {}
  ~GObjectRef() {
    if (object) g_object_unref(object);
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  T* object;
};

// The accent colour, for an application without an icon image.
GdkPixbuf* fallback_pixbuf() {
  // A 32 by 32 image with an alpha channel and 8 bits per channel.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  // gdk_pixbuf_fill reads the pixel as 0xRRGGBBAA, so the last byte ff makes the fill opaque.
  gdk_pixbuf_fill(pixbuf, 0xff4757ff);
  return pixbuf;
}

// An image whose size does not match its data, or larger than a tray shows,
// becomes the accent colour.
GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  // A 5000 by 10 image skips conversion and gets the fallback, as does a null result from
  // pixbuf_from_rgba; either way the caller receives one reference it must drop.
  GdkPixbuf* pixbuf = image.width > 4096 || image.height > 4096 ? nullptr : pixbuf_from_rgba(image);
  return pixbuf ? pixbuf : fallback_pixbuf();
}

// GDK numbers the buttons 1 left, 2 middle, 3 right; any other number, such as 8 or 9, gives
// nullopt, and the press and release handlers then ignore the event.
std::optional<MouseButton> button_of(guint button) {
  switch (button) {
    case 1:
      return MouseButton::left;
    case 2:
      return MouseButton::middle;
    case 3:
      return MouseButton::right;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Menu events go to the handler of the icon, which is built after the items.
using MenuHandlerSlot = std::shared_ptr<std::function<void(const std::string&)>>;

// Owns its own strong reference to the widget, so the widget outlives a menu that drops it; the
// activate signal carries this and is disconnected before the unref, so no activation reaches a
// destroyed item.
class GtkTrayMenuItem final : public TrayMenuItem {
 public:
  GtkTrayMenuItem(std::string id, std::string text, bool enabled, MenuHandlerSlot slot)
      : id_(std::move(id)), widget_(gtk_menu_item_new_with_label(text.c_str())), slot_(std::move(slot)) {
    // A new menu item starts with a floating reference; sinking it makes this object its owner, so
    // appending to a menu shell adds a second reference instead of taking this one.
    g_object_ref_sink(widget_);
    gtk_widget_set_sensitive(widget_, enabled);
    g_signal_connect(widget_, "activate", G_CALLBACK(&GtkTrayMenuItem::on_activate), this);
  }
  ~GtkTrayMenuItem() override {
    g_signal_handlers_disconnect_by_data(widget_, this);
    g_object_unref(widget_);
  }
  const std::string& id() const override { return id_; }
  GtkWidget* widget() const { return widget_; }

 private:
  // The function is copied out of the shared slot before the call, so a handler that replaces the
  // slot's contents does not destroy the function that is running; an empty slot (no handler given
  // yet) does nothing.
  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<GtkTrayMenuItem*>(data);
    guarded("tray menu handler", [&] {
      auto handler = *self->slot_;
      if (handler) handler(self->id_);
    });
  }

  std::string id_;
  GtkWidget* widget_;
  MenuHandlerSlot slot_;
};

// Keeps a shared_ptr to each appended item, so every item and its activate connection live at
// least as long as the menu.
class GtkTrayMenu final : public TrayMenu {
 public:
  GtkTrayMenu() : widget_(gtk_menu_new()) { g_object_ref_sink(widget_); }
  ~GtkTrayMenu() override {
    // Destroying first makes GTK drop its own hold on the menu and its children; the items keep
    // their own references, and the unref then releases the one taken by ref_sink.
    gtk_widget_destroy(widget_);
    g_object_unref(widget_);
  }
  Status append(const std::shared_ptr<TrayMenuItem>& item) override {
    // Only items made by GtkTray carry a GtkWidget, so items from any other tray are refused.
    auto gtk_item = std::dynamic_pointer_cast<GtkTrayMenuItem>(item);
    if (!gtk_item) return fail("tray menu: the item was not made by this tray");
    gtk_menu_shell_append(GTK_MENU_SHELL(widget_), gtk_item->widget());
    // New menu items are hidden until shown.
    gtk_widget_show(gtk_item->widget());
    items_.push_back(std::move(gtk_item));
    return {};
  }
  GtkWidget* widget() const { return widget_; }

 private:
  GtkWidget* widget_;
  std::vector<std::shared_ptr<GtkTrayMenuItem>> items_;
};

struct GtkTray::Impl {
  // Allocated when Impl is, not in build_icon, so items created before the icon hold this same
  // slot and see the handler build_icon writes into it.
  MenuHandlerSlot menu_handler = std::make_shared<std::function<void(const std::string&)>>();
  std::function<void(const TrayIconEvent&)> icon_handler;
  std::shared_ptr<GtkTrayMenu> menu;
  GtkStatusIcon* icon = nullptr;
  // The button whose press opened the menu: its release then reaches the
  // menu, which holds the pointer grab, and is passed on from there.
  std::optional<MouseButton> pending_release;
  // Zero means not connected; g_signal_connect never returns zero for a successful connection.
  gulong menu_release_handler = 0;

  ~Impl() {
    // The menu is shared with the caller and may outlive Impl, so its release handler, whose data
    // is this Impl, must be removed here.
    if (menu && menu_release_handler) g_signal_handler_disconnect(menu->widget(), menu_release_handler);
    if (icon) {
      // Disconnecting by data removes both icon handlers that carry this Impl; hiding takes the
      // icon out of the tray host before the reference is dropped.
      g_signal_handlers_disconnect_by_data(icon, this);
      gtk_status_icon_set_visible(icon, FALSE);
      g_object_unref(icon);
    }
  }

  void deliver(const TrayIconEvent& event) {
    guarded("tray icon handler", [&] {
      if (icon_handler) icon_handler(event);
    });
  }

  // The pending button is cleared only when it matches: a left press opens the menu, and a middle
  // release in the meantime leaves the left one pending.
  void release(MouseButton button) {
    if (pending_release == button) pending_release.reset();
    deliver({TrayIconEvent::Kind::click, button, ButtonState::up});
  }

  // GDK sends GDK_2BUTTON_PRESS in addition to the second plain press, so a double click reports
  // click down twice and double_click once; returning TRUE stops any default handling.
  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto button = button_of(event->button);
    if (!button) return TRUE;
    if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) {
      self->deliver({TrayIconEvent::Kind::double_click, *button, ButtonState::down});
      return TRUE;
    }
    if (event->type != GDK_BUTTON_PRESS) return TRUE;
    self->deliver({TrayIconEvent::Kind::click, *button, ButtonState::down});
    // A middle press is reported only; a left or right press also opens the menu, which takes the
    // pointer grab so the matching release reaches on_menu_release rather than on_release.
    if ((*button == MouseButton::left || *button == MouseButton::right) && self->menu) {
      self->pending_release = *button;
      // Passing the triggering press lets GTK place the menu at the pointer and base its grab on
      // that event.
      gtk_menu_popup_at_pointer(GTK_MENU(self->menu->widget()), reinterpret_cast<GdkEvent*>(event));
    }
    return TRUE;
  }

  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Releases with no menu open, or of a button that did not open it, arrive here and always
    // become click up.
    if (auto button = button_of(event->button)) self->release(*button);
    return TRUE;
  }

  // Example: a right press opens the menu; a right release outside its rectangle is reported as
  // click up, inside it only clears pending_release.
  static gboolean on_menu_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto button = button_of(event->button);
    if (button && self->pending_release == button) {
      // Over the menu the release chooses an item (or nothing): it is the
      // menu's alone, never also a click on the icon.
      if (self->menu_contains(event->x_root, event->y_root)) {
        self->pending_release.reset();
      } else {
        self->release(*button);
      }
    }
    return FALSE;  // the menu goes on handling the release
  }

  // The rectangle of the menu's toplevel window in root coordinates, or nullopt when there is no
  // menu, it is hidden, or it has no window yet.
  std::optional<std::array<int, 4>> menu_rectangle() const {
    if (!menu || !gtk_widget_get_visible(menu->widget())) return std::nullopt;
    GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(menu->widget()));
    if (!window) return std::nullopt;
    int x = 0, y = 0;
    gdk_window_get_origin(window, &x, &y);
    return std::array<int, 4>{x, y, gdk_window_get_width(window), gdk_window_get_height(window)};
  }

  // Half-open bounds: for an area of {100, 200, 50, 80}, x 149.5 is inside and x 150 is not.
  bool menu_contains(double x_root, double y_root) const {
    auto area = menu_rectangle();
    return area && x_root >= (*area)[0] && x_root < (*area)[0] + (*area)[2] && y_root >= (*area)[1] &&
           y_root < (*area)[1] + (*area)[3];
  }
};

GtkTray::GtkTray() : impl_(std::make_unique<Impl>()) {}
GtkTray::~GtkTray() = default;

Result<std::shared_ptr<TrayMenuItem>> GtkTray::create_menu_item(std::string id, std::string text,
                                                                bool enabled) {
  // Every item gets the same handler slot as Impl.
  return std::shared_ptr<TrayMenuItem>(
      std::make_shared<GtkTrayMenuItem>(std::move(id), std::move(text), enabled, impl_->menu_handler));
}

Result<std::shared_ptr<TrayMenu>> GtkTray::create_menu() {
  return std::shared_ptr<TrayMenu>(std::make_shared<GtkTrayMenu>());
}

Status GtkTray::build_icon(TrayIconSpec spec) {
  // Each GtkTray builds one icon only.
  if (impl_->icon) return fail("tray: the icon exists already");
  auto menu = std::dynamic_pointer_cast<GtkTrayMenu>(spec.menu);
  // A null menu is allowed: presses and releases are then only reported and nothing pops up.
  if (spec.menu && !menu) return fail("tray: the menu was not made by this tray");
  // This check comes before any handler is moved out of spec, so a failure leaves Impl unchanged.
  if (!gdk_display_get_default()) return fail("tray: no display");

  *impl_->menu_handler = std::move(spec.on_menu_event);
  impl_->icon_handler = std::move(spec.on_icon_event);
  impl_->menu = std::move(menu);

  // The wrapper drops the pixbuf's own reference when build_icon returns; the status icon takes
  // its own reference when created from it.
  GObjectRef<GdkPixbuf> pixbuf(pixbuf_of(spec.icon));
  impl_->icon = gtk_status_icon_new_from_pixbuf(pixbuf.object);
  gtk_status_icon_set_tooltip_text(impl_->icon, spec.tooltip.c_str());
  gtk_status_icon_set_title(impl_->icon, spec.tooltip.c_str());
  // The data pointer is impl_.get(), which the Impl destructor uses to disconnect both icon
  // handlers.
  g_signal_connect(impl_->icon, "button-press-event", G_CALLBACK(&Impl::on_press), impl_.get());
  g_signal_connect(impl_->icon, "button-release-event", G_CALLBACK(&Impl::on_release), impl_.get());
  if (impl_->menu) {
    impl_->menu_release_handler = g_signal_connect(impl_->menu->widget(), "button-release-event",
                                                   G_CALLBACK(&Impl::on_menu_release), impl_.get());
  }
  // Shown even with no tray host; the icon docks whenever a host appears.
  gtk_status_icon_set_visible(impl_->icon, TRUE);
  return {};
}

bool GtkTray::is_embedded() const {
  // False before build_icon, since no icon exists then.
  return impl_->icon && gtk_status_icon_is_embedded(impl_->icon);
}

std::optional<std::array<int, 4>> GtkTray::geometry() const {
  if (!is_embedded()) return std::nullopt;
  GdkRectangle area{};
  // The geometry call can fail even for an embedded icon, giving nullopt.
  if (!gtk_status_icon_get_geometry(impl_->icon, nullptr, &area, nullptr)) return std::nullopt;
  return std::array<int, 4>{area.x, area.y, area.width, area.height};
}

bool GtkTray::menu_shown() const {
  return impl_->menu && gtk_widget_get_visible(impl_->menu->widget());
}

std::optional<std::array<int, 4>> GtkTray::menu_geometry() const {
  return impl_->menu_rectangle();
}

void GtkTray::close_menu() {
  if (impl_->menu) gtk_menu_popdown(GTK_MENU(impl_->menu->widget()));
}

}  // namespace vostrel
