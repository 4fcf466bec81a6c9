#pragma once

// The menu of the StatusNotifierItem as com.canonical.dbusmenu sees it: the
// root (id 0) and one plain item per entry (ids 1, 2, … in menu order).

#include <gio/gio.h>
#include <glib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace vostrel {

class SniTrayMenu final : public TrayMenu {
 public:
  Status append(const std::shared_ptr<TrayMenuItem>& item) override;
  const std::vector<std::shared_ptr<LabelledTrayMenuItem>>& items() const { return items_; }
  // The item with the given dbusmenu id; null for the root and unknown ids.
  const LabelledTrayMenuItem* item(int dbus_id) const;
  // Runs after every append (the tray republishes the layout).
  void set_on_change(std::function<void()> on_change) { on_change_ = std::move(on_change); }

 private:
  std::vector<std::shared_ptr<LabelledTrayMenuItem>> items_;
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

// Answers one com.canonical.dbusmenu method call `name` on `menu` (null: a
// menu without items) at layout `revision`. The items the host clicked go to
// `clicked` by their ids, after the answer.
void answer_dbusmenu_call(const SniTrayMenu* menu, guint32 revision, const std::string& name,
                          GVariant* parameters, GDBusMethodInvocation* invocation,
                          const std::function<void(gint32)>& clicked);

}  // namespace vostrel
