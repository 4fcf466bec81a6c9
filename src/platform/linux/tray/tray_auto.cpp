/*
 * Chooses a tray backend when the icon is built: the GTK tray when an XEmbed host owns the tray
 * selection, otherwise a StatusNotifierItem tray when the session bus has a watcher, falling back
 * to the GTK tray if that build fails. Menus and items made before the choice do not depend on a
 * backend: create_menu_item makes a LabelledTrayMenuItem and create_menu an AutoTrayMenu that
 * records items. attach() replays the recorded items into a menu of the chosen tray, and later
 * appends go straight to it. build_icon refuses a second icon once it has succeeded.
 */
#include "platform/linux/x11/x11_headers.h"

#include "platform/linux/tray/tray_auto.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <string>
#include <vector>

#include "common/diagnostics.h"
#include "platform/linux/tray/tray_gtk.h"
#include "platform/linux/tray/tray_sni.h"

namespace vostrel {
namespace {

// Bounds connecting to the session bus.
constexpr std::chrono::milliseconds kBusTimeout{1000};

// Whether an XEmbed tray host owns the tray selection of the default screen.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  ::Display* x = gdk_x11_display_get_xdisplay(display);
  // Screen 0 gives "_NET_SYSTEM_TRAY_S0".
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom atom = XInternAtom(x, selection.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

// Keeps the items until the icon is built, then hands them, and any item
// appended later, to the menu of the chosen tray.
class AutoTrayMenu final : public TrayMenu {
 public:
  Status append(const std::shared_ptr<TrayMenuItem>& item) override {
    auto auto_item = std::dynamic_pointer_cast<LabelledTrayMenuItem>(item);
    // Only these items carry the id, text and enabled flag needed to rebuild them in the chosen
    // tray.
    if (!auto_item) return fail("tray menu: the item was not made by this tray");
    if (backend_menu_) {
      // Held weakly, so the menu does not keep the tray alive; once it is gone, appends fail.
      auto tray = backend_tray_.lock();
      if (!tray) return fail("tray menu: the tray is gone");
      // Added to the backend first, so a failed append leaves items_ unchanged.
      if (Status appended = append_to_backend(*tray, *auto_item); !appended) return appended;
    }
    items_.push_back(std::move(auto_item));
    return {};
  }

  // The same menu in the chosen tray.
  Result<std::shared_ptr<TrayMenu>> attach(const std::shared_ptr<Tray>& tray) {
    auto menu = tray->create_menu();
    if (!menu) return menu;
    // A later attach, after the StatusNotifierItem build failed, replaces the menu and replays
    // every item into the new tray.
    backend_menu_ = *menu;
    backend_tray_ = tray;
    for (const auto& item : items_) {
      if (Status appended = append_to_backend(*tray, *item); !appended) return fail(appended.error());
    }
    return backend_menu_;
  }

 private:
  Status append_to_backend(Tray& tray, const LabelledTrayMenuItem& item) {
    auto made = tray.create_menu_item(item.id(), item.text(), item.enabled());
    if (!made) return fail(made.error());
    return backend_menu_->append(*made);
  }

  std::vector<std::shared_ptr<LabelledTrayMenuItem>> items_;
  std::shared_ptr<TrayMenu> backend_menu_;
  std::weak_ptr<Tray> backend_tray_;
};

}  // namespace

AutoTray::AutoTray() = default;
AutoTray::~AutoTray() = default;

Result<std::shared_ptr<TrayMenuItem>> AutoTray::create_menu_item(std::string id, std::string text,
                                                                 bool enabled) {
  return std::shared_ptr<TrayMenuItem>(
      std::make_shared<LabelledTrayMenuItem>(std::move(id), std::move(text), enabled));
}

Result<std::shared_ptr<TrayMenu>> AutoTray::create_menu() {
  return std::shared_ptr<TrayMenu>(std::make_shared<AutoTrayMenu>());
}

Status AutoTray::build_icon(TrayIconSpec spec) {
  if (backend_tray_) return fail("tray: the icon exists already");
  auto menu = std::dynamic_pointer_cast<AutoTrayMenu>(spec.menu);
  if (spec.menu && !menu) return fail("tray: the menu was not made by this tray");

  // An XEmbed host gives presses and releases; a StatusNotifierItem host
  // only activations. The bus is asked only when no XEmbed host runs.
  std::shared_ptr<Tray> tray;
  // Stays xembed unless a watcher is found.
  Backend backend = Backend::xembed;
  if (!xembed_tray_present()) {
    if (GDBusConnection* bus = connect_session_bus(kBusTimeout)) {
      if (status_notifier_watcher_present(bus)) {
        tray = std::make_shared<SniTray>(bus);
        backend = Backend::status_notifier;
      } else {
        // Without a watcher the bus is closed and released.
        g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
        g_object_unref(bus);
      }
    }
  }
  auto build_in = [&menu](const std::shared_ptr<Tray>& chosen, TrayIconSpec icon) -> Status {
    if (menu) {
      auto attached = menu->attach(chosen);
      if (!attached) return fail(attached.error());
      icon.menu = *attached;
    }
    return chosen->build_icon(std::move(icon));
  };
  if (tray) {
    // spec is copied here so the fallback below still has it.
    if (Status built = build_in(tray, spec); !built) {
      diag_line(built.error());
      // The error is logged and the GTK tray is tried; its attach rebinds the menu.
      tray.reset();
      backend = Backend::xembed;
    }
  }
  if (!tray) {
    tray = std::make_shared<GtkTray>();
    // On failure backend_tray_ stays empty, so a later build_icon is not refused by the check
    // above.
    if (Status built = build_in(tray, std::move(spec)); !built) return built;
  }
  backend_tray_ = std::move(tray);
  backend_ = backend;
  return {};
}

// Set only by a successful build_icon.
std::optional<AutoTray::Backend> AutoTray::backend() const {
  return backend_;
}

Tray* AutoTray::chosen() const {
  return backend_tray_.get();
}

}  // namespace vostrel
