/*
 * Serves the tray menu over dbusmenu by giving the root the id 0 and each SniTrayMenu entry the id
 * of its position plus one, then building the GVariant replies for GetLayout, GetGroupProperties
 * and GetProperty from those ids. answer_dbusmenu_call unpacks one incoming call, hands it to
 * these builders, replies on the invocation, and only after the reply passes the clicked ids to
 * the caller's callback. The layout is flat: only the root has children, and a null menu acts as a
 * root with none. append runs an optional change callback after each item it adds.
 */
#include "platform/linux/tray/tray_sni_menu.h"

#include <gio/gio.h>

#include <algorithm>

namespace vostrel {
namespace {

// Id 0, the root, exists even for a null menu; any other id exists only if item() finds it, that
// is 1 to items().size().
bool exists(const SniTrayMenu* menu, gint32 id) {
  return id == 0 || (menu && menu->item(id));
}

// dbusmenu labels mark a mnemonic with '_'; a literal one is doubled.
std::string dbusmenu_label(const std::string& text) {
  // Each '_' is doubled and nothing else changes: "Save_as" becomes "Save__as", so the underscore
  // is shown rather than taken as a mnemonic.
  std::string label;
  for (char c : text) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

GVariant* property_value(const SniTrayMenu* menu, gint32 id, const std::string& name) {
  // The root has only children-display, set to "submenu"; entries have label, enabled and visible,
  // where visible is always true. Any other name gives null, which callers read as "no such
  // property".
  if (id == 0) return name == "children-display" ? g_variant_new_string("submenu") : nullptr;
  const LabelledTrayMenuItem* item = menu ? menu->item(id) : nullptr;
  if (!item) return nullptr;
  if (name == "label") return g_variant_new_string(dbusmenu_label(item->text()).c_str());
  if (name == "enabled") return g_variant_new_boolean(item->enabled());
  if (name == "visible") return g_variant_new_boolean(TRUE);
  return nullptr;
}

GVariant* properties(const SniTrayMenu* menu, gint32 id, const std::vector<std::string>& names) {
  static const std::vector<std::string> root_names{"children-display"};
  static const std::vector<std::string> item_names{"label", "enabled", "visible"};
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // The names sent depend only on the kind of node; the caller's names list can only narrow them.
  for (const std::string& name : id == 0 ? root_names : item_names) {
    // An empty list asks for every property; otherwise unlisted names are skipped. For id 2 with
    // names {"label"}, the dictionary holds only "label".
    if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) continue;
    if (GVariant* value = property_value(menu, id, name)) {
      g_variant_builder_add(&builder, "{sv}", name.c_str(), value);
    }
  }
  return g_variant_builder_end(&builder);
}

GVariant* node(const SniTrayMenu* menu, gint32 id, gint32 depth, const std::vector<std::string>& names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Children are built only under the root and only when depth is not 0, so depth 0 gives the root
  // with an empty child array, while 1 or any negative depth lists every entry. Entries never get
  // children.
  if (id == 0 && depth != 0 && menu) {
    for (size_t i = 0; i < menu->items().size(); ++i) {
      // The child id is the index plus one, the same numbering item() undoes.
      g_variant_builder_add(&children, "v", node(menu, static_cast<gint32>(i + 1), depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}@av)", id, properties(menu, id, names), g_variant_builder_end(&children));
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

}  // namespace

Status SniTrayMenu::append(const std::shared_ptr<TrayMenuItem>& item) {
  // Only items of type LabelledTrayMenuItem are kept; the same item may be appended twice and then
  // answers under two ids.
  auto sni_item = std::dynamic_pointer_cast<LabelledTrayMenuItem>(item);
  if (!sni_item) return fail("tray menu: the item was not made by this tray");
  items_.push_back(std::move(sni_item));
  // The callback runs after the item is in items_, so it sees the new entry.
  if (on_change_) on_change_();
  return {};
}

const LabelledTrayMenuItem* SniTrayMenu::item(int dbus_id) const {
  // Ids are 1-based: with three items, id 3 maps to items_[2], while 0, negatives and 4 give null.
  if (dbus_id < 1 || static_cast<size_t>(dbus_id) > items_.size()) return nullptr;
  return items_[static_cast<size_t>(dbus_id) - 1].get();
}

GVariant* dbusmenu_layout(const SniTrayMenu* menu, guint32 revision, gint32 parent, gint32 depth,
                          const std::vector<std::string>& names, GError** error) {
  // An unknown parent gives INVALID_ARGS, and the caller owns the GError.
  if (!exists(menu, parent)) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item with id %d", parent);
    return nullptr;
  }
  return g_variant_new("(u@(ia{sv}av))", revision, node(menu, parent, depth, names));
}

GVariant* dbusmenu_group_properties(const SniTrayMenu* menu, const std::vector<gint32>& ids,
                                    const std::vector<std::string>& names) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
  for (gint32 id : ids) {
    // Unknown ids are dropped without an error; id 0 is kept and gets only children-display.
    if (exists(menu, id)) g_variant_builder_add(&builder, "(i@a{sv})", id, properties(menu, id, names));
  }
  return g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&builder));
}

GVariant* dbusmenu_property(const SniTrayMenu* menu, gint32 id, const std::string& name) {
  return property_value(menu, id, name);
}

void answer_dbusmenu_call(const SniTrayMenu* menu, guint32 revision, const std::string& name,
                          GVariant* parameters, GDBusMethodInvocation* invocation,
                          const std::function<void(gint32)>& clicked) {
  if (name == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* names = nullptr;
    // "@as" gives a reference of our own, released once the names are copied out.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    GError* error = nullptr;
    GVariant* layout = dbusmenu_layout(menu, revision, parent, depth, strings_of(names), &error);
    g_variant_unref(names);
    if (layout) {
      g_dbus_method_invocation_return_value(invocation, layout);
    } else {
      // take_error takes over the GError, so it is not freed here.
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
    // "&s" borrows the name from parameters, which stays valid for this call.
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
    // The event data and timestamp are skipped by passing null for them.
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!exists(menu, id)) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu item with id %d", id);
      return;
    }
    const std::string event_id = event;
    // The reply goes out before the callback so a long handler cannot hold up the host.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Only "clicked" reaches the callback; any other event id is acknowledged with no effect.
    if (event_id == "clicked") clicked(id);
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<gint32> clicked_ids;
    gint32 id = 0;
    const gchar* event = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      // Unknown ids go into idErrors, and the rest of the group is still handled.
      if (!exists(menu, id)) {
        g_variant_builder_add(&errors, "i", id);
      } else if (std::string(event) == "clicked") {
        clicked_ids.push_back(id);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    // Clicks are delivered after the reply, in the order the host sent them.
    for (gint32 item : clicked_ids) clicked(item);
  } else if (name == "AboutToShow") {
    // Always reports that no update is needed; layout changes are announced through the revision
    // instead.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (gint32 id : ints_of(ids)) {
      if (!exists(menu, id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_unref(ids);
    // updatesNeeded is always empty; idErrors lists the unknown ids.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_builder_end(&errors)));
  }
}

}  // namespace vostrel
