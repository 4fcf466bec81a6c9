// What the StatusNotifierItem shows the host: the introspection data of its
// two interfaces, their properties (the icon as ARGB pixmaps) and the
// LayoutUpdated signal that has the host read the menu again.

#include <cstddef>
#include <string>

#include "platform/linux/tray/tray_sni_internal.h"

namespace vostrel {
namespace sni {

// The getters below must return values of exactly the types declared here for each property.
const char kIntrospection[] = R"xml(<node>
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

ArgbPixmap argb_pixmap(const RgbaImage& image) {
  ArgbPixmap pixmap;
  // The pixel count is computed in size_t before the checks, and the byte count is four times it.
  const size_t pixels = static_cast<size_t>(image.width) * image.height;
  // Empty images, sides over 4096 and data of the wrong size fall back: a 16×16 image needs
  // exactly 1024 bytes, and 1023 or 1025 bytes are rejected.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096 ||
      image.rgba.size() != pixels * 4) {
    // The fallback keeps the default 32×32 size and repeats one fixed four-byte pixel, already in
    // A, R, G, B order, for 4096 bytes in all.
    for (size_t i = 0; i < 32 * 32; ++i) pixmap.bytes.insert(pixmap.bytes.end(), {0xff, 0xff, 0x47, 0x57});
    return pixmap;
  }
  pixmap.width = static_cast<gint32>(image.width);
  pixmap.height = static_cast<gint32>(image.height);
  pixmap.bytes.resize(pixels * 4);
  for (size_t i = 0; i < pixels; ++i) {
    const guint8* in = &image.rgba[i * 4];
    guint8* out = &pixmap.bytes[i * 4];
    // Each pixel moves its alpha to the front and shifts the colour bytes right: R, G, B, A in
    // becomes A, R, G, B out.
    out[0] = in[3];
    out[1] = in[0];
    out[2] = in[1];
    out[3] = in[2];
  }
  return pixmap;
}

}  // namespace sni

namespace {

using sni::ArgbPixmap;
using sni::kMenuInterface;
using sni::kMenuPath;

// One entry for a pixmap, or an empty array for null, which stands for "no image".
GVariant* pixmaps(const ArgbPixmap* pixmap) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (pixmap) {
    // The bytes are copied into the variant, so the pixmap may change afterwards.
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap->bytes.data(), pixmap->bytes.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", pixmap->width, pixmap->height, bytes);
  }
  return g_variant_builder_end(&builder);
}

}  // namespace

GVariant* SniTray::Impl::get_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                           const gchar* property, GError**, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const std::string name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string("vostrel");
  if (name == "Title") return g_variant_new_string(self->tooltip.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  // The only icon the host gets is this pixmap.
  if (name == "IconPixmap") return pixmaps(&self->pixmap);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps(nullptr);
  if (name == "ToolTip") {
    // No icon name, no icon image, the tooltip text as the title and an empty body.
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr), self->tooltip.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  // Every declared property not matched above has type s, so an empty string fits each of them.
  return g_variant_new_string("");  // the icon, overlay and attention names and the theme path
}

GVariant* SniTray::Impl::get_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                           const gchar* property, GError**, gpointer) {
  const std::string name = property;
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  // The only declared property left is IconThemePath, of type as, answered with an empty list.
  return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

void SniTray::Impl::layout_changed() {
  // Bumping first makes the signal carry the revision that GetLayout reports from now on: the
  // first change after start moves it from 1 to 2.
  ++revision;
  // The cached GTK menu still shows the old items, so it is dropped and the next ContextMenu
  // builds it again.
  destroy_popup();
  // Parent 0 tells the host that everything under the root changed.
  g_dbus_connection_emit_signal(bus, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                g_variant_new("(ui)", revision, 0), nullptr);
}

}  // namespace vostrel
