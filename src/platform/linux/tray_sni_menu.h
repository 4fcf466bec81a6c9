#pragma once

// The menu of the StatusNotifierItem as com.canonical.dbusmenu sees it: the
// root (id 0) and one plain item per entry (ids 1, 2, … in menu order).

#include <glib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace vostrel {

class SniTrayMenuItem final : public TrayMenuItem {
 public:
  SniTrayMenuItem(std::string id, std::string text, bool enabled)
      : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
  const std::string& id() const override { return id_; }
  const std::string& text() const { return text_; }
  bool enabled() const { return enabled_; }

 private:
  std::string id_;
  std::string text_;
  bool enabled_;
};

class SniTrayMenu final : public TrayMenu {
 public:
  Status append(const std::shared_ptr<TrayMenuItem>& item) override;
  const std::vector<std::shared_ptr<SniTrayMenuItem>>& items() const { return items_; }
  // The item with the given dbusmenu id; null for the root and unknown ids.
  const SniTrayMenuItem* item(int dbus_id) const;
  // Runs after every append (the tray republishes the layout).
  void set_on_change(std::function<void()> on_change) { on_change_ = std::move(on_change); }

 private:
  std::vector<std::shared_ptr<SniTrayMenuItem>> items_;
  std::function<void()> on_change_;
};

// The answer of GetLayout, "(u(ia{sv}av))"; null with `error` set for an
// unknown parent id. An empty `names` asks for every property.
GVariant* dbusmenu_layout(const SniTrayMenu* menu, guint32 revision, gint32 parent, gint32 depth,
                          const std::vector<std::string>& names, GError** error);
// The answer of GetGroupProperties, "(a(ia{sv}))"; unknown ids are left out.
GVariant* dbusmenu_group_properties(const SniTrayMenu* menu, const std::vector<gint32>& ids,
                                    const std::vector<std::string>& names);
// The value of one property of one item; null when the item or the property
// does not exist.
GVariant* dbusmenu_property(const SniTrayMenu* menu, gint32 id, const std::string& name);

}  // namespace vostrel
