/*
 * Integration tests for the StatusNotifierItem tray over the session D-Bus, and for how AutoTray
 * chooses between it and the XEmbed tray. The TraySni fixture opens its own bus connection, host_,
 * on which a TestWatcher claims the watcher name and records each item that registers; SniTray
 * connects separately and must register with it. call() plays the panel: it sends a method call to
 * the item's bus name and runs the main loop until the reply arrives, since the item is served in
 * the same process. TrayChooser adds an X connection to see whether an XEmbed tray is running;
 * tests skip without an X display or a session bus.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "integration/gtk_test_support.h"
#include "integration/trayer.h"
#include "platform/linux/tray/tray_auto.h"
#include "platform/linux/tray/tray_gtk.h"
#include "platform/linux/tray/tray_sni.h"

namespace vostrel {
namespace {

using testing::pump_until;

// Deleter for Variant, which owns one reference and drops it on destruction; a null Variant drops
// nothing.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Introspection data for the watcher; only its first interface is registered, with these three
// read-only properties.
constexpr char kWatcherXml[] = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
 </interface>
</node>)xml";

// A minimal StatusNotifierWatcher on its own connection, as a panel runs it:
// it records every item that registers.
class TestWatcher {
 public:
  // Registers the object, then asks for the watcher name; owned_ turns true only in the
  // name-acquired callback, which runs from the main loop, so callers must pump until owned()
  // before relying on the name.
  explicit TestWatcher(GDBusConnection* bus) : bus_(bus) {
    info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // No set-property handler is given, matching the read-only properties.
    static const GDBusInterfaceVTable vtable{&TestWatcher::on_call, &TestWatcher::get_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TestWatcher*>(self)->owned_ = true; },
        nullptr, this, nullptr);
  }
  // Giving up the name is what lets an item notice the watcher left, which the test for
  // re-registration relies on.
  ~TestWatcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_node_info_unref(info_);
  }
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;

  bool owned() const { return owned_; }
  const std::vector<std::string>& items() const { return items_; }

 private:
  // Every call gets an empty reply; only RegisterStatusNotifierItem records its argument, and
  // RegisterStatusNotifierHost is accepted and ignored.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TestWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // `&s` borrows the string from `parameters`, so it is copied into items_ here while
      // `parameters` is still alive.
      g_variant_get(parameters, "(&s)", &service);
      self->items_.emplace_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  // Reports a host as always registered and protocol version 0; any other property, i.e.
  // RegisteredStatusNotifierItems, is an empty list whatever items_ holds.
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* property, GError**, gpointer) {
    const std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* bus_;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  std::vector<std::string> items_;
};

struct Recorded {
  std::vector<TrayIconEvent> icon;
  std::vector<std::string> menu;
};

bool same(const TrayIconEvent& a, const TrayIconEvent& b) {
  return a.kind == b.kind && a.button == b.button && a.state == b.state;
}

// An icon whose every byte differs from its neighbours, so any swap shows.
RgbaImage test_icon() {
  RgbaImage icon{32, 32, std::vector<uint8_t>(32 * 32 * 4)};
  // Byte i is i*7 + i/4 cut to 8 bits: bytes 0 to 4 are 0, 7, 14, 21 and 29.
  for (size_t i = 0; i < icon.rgba.size(); ++i) icon.rgba[i] = static_cast<uint8_t>(i * 7 + i / 4);
  return icon;
}

// Same menu as the X tests, Show above Quit, but for any Tray, with callbacks writing into
// `recorded`, which must outlive the tray.
void build(Tray& tray, Recorded& recorded) {
  auto quit = tray.create_menu_item("quit", "Quit", true);
  auto show = tray.create_menu_item("show", "Show", true);
  auto menu = tray.create_menu();
  ASSERT_TRUE(quit && show && menu);
  ASSERT_TRUE((*menu)->append(*show));
  ASSERT_TRUE((*menu)->append(*quit));
  TrayIconSpec spec;
  spec.menu = *menu;
  spec.tooltip = "Vostrel";
  spec.icon = test_icon();
  spec.on_icon_event = [&recorded](const TrayIconEvent& e) { recorded.icon.push_back(e); };
  spec.on_menu_event = [&recorded](const std::string& id) { recorded.menu.push_back(id); };
  ASSERT_TRUE(tray.build_icon(std::move(spec)));
}

class TraySni : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::init_gtk()) GTEST_SKIP() << "no X display";
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) GTEST_SKIP() << "no session bus";
    // A second connection to the same bus; the message-bus flag gives it a name on the bus of its
    // own, distinct from the item's, so calls from it travel across the bus. Errors are dropped
    // and a failure shows as null.
    host_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(host_);
  }
  // The tray goes before the watcher, and the loop then runs for a full 50 ms, since the predicate
  // is never true, so that pending messages are dispatched before host_ is closed.
  void TearDown() override {
    tray_.reset();
    watcher_.reset();
    if (host_) {
      pump_until([] { return false; }, std::chrono::milliseconds(50));
      g_dbus_connection_close_sync(host_, nullptr, nullptr);
      g_object_unref(host_);
    }
  }

  void start_watcher() {
    watcher_ = std::make_unique<TestWatcher>(host_);
    ASSERT_TRUE(pump_until([&] { return watcher_->owned(); }));
  }

  // A watcher, then an item registered with it.
  void start_item() {
    start_watcher();
    // The item gets its own connection, apart from host_, so the watcher and the panel-side calls
    // reach it over the bus.
    GDBusConnection* bus = connect_session_bus(std::chrono::seconds(2));
    ASSERT_TRUE(bus);
    tray_ = std::make_unique<SniTray>(bus);
    build(*tray_, recorded_);
    // Waits for both sides: the watcher has seen the registration and the tray reports itself
    // registered.
    ASSERT_TRUE(pump_until([&] { return !watcher_->items().empty() && tray_->registered(); }));
  }

  // Calls a method of the item the way a panel does, letting the main loop
  // run (the item lives in this process too). Null with `error` on failure.
  Variant call(const char* path, const char* interface, const char* method, GVariant* parameters,
               std::string* error = nullptr) {
    // Filled by the reply callback; pump_until then waits on `done`.
    struct Pending {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
    } pending;
    // The call times out after 5000 ms; the floating `parameters` reference is consumed by the
    // call.
    g_dbus_connection_call(
        host_, tray_->bus_name().c_str(), path, interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* e = nullptr;
          p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
          if (e) {
            p->error = e->message;
            g_error_free(e);
          }
          p->done = true;
        },
        &pending);
    // EXPECT rather than ASSERT, so the method still returns a value when the reply never comes.
    EXPECT_TRUE(pump_until([&] { return pending.done; }));
    if (error) *error = pending.error;
    // A failed call counts as a test failure only when the caller passed no `error`; callers
    // expecting a failure pass one and check it.
    if (!pending.reply && !error) ADD_FAILURE() << method << ": " << pending.error;
    return Variant(pending.reply);
  }

  // GetAll answers with a tuple holding one dictionary; child 0 unwraps it, or null stays null
  // when the call failed.
  Variant item_properties() {
    Variant reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    return Variant(reply ? g_variant_get_child_value(reply.get(), 0) : nullptr);
  }

  // A dbusmenu Event carries the item id, the event name, an int32 0 as data and a timestamp of 0.
  Variant menu_event(gint32 id, const char* event, std::string* error) {
    return call("/MenuBar", "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u), error);
  }

  GDBusConnection* host_ = nullptr;
  std::unique_ptr<TestWatcher> watcher_;
  std::unique_ptr<SniTray> tray_;
  Recorded recorded_;
};

// Gives "<missing>" when the key is absent or not a string, so a wrong value shows in the failure
// message instead of crashing.
std::string string_in(GVariant* dict, const char* key) {
  Variant value(g_variant_lookup_value(dict, key, G_VARIANT_TYPE_STRING));
  return value ? g_variant_get_string(value.get(), nullptr) : "<missing>";
}

TEST_F(TraySni, RegistersUnderItsBusNameAndPublishesTitleTooltipIconAndMenu) {
  start_item();
  // Exactly one registration, made under the item's own bus name.
  EXPECT_EQ(watcher_->items(), std::vector<std::string>{tray_->bus_name()});
  // rfind from position 0 returning 0 is a prefix test.
  EXPECT_EQ(tray_->bus_name().rfind("org.kde.StatusNotifierItem-", 0), 0u) << tray_->bus_name();

  Variant props = item_properties();
  ASSERT_TRUE(props);
  EXPECT_EQ(string_in(props.get(), "Title"), "Vostrel");
  EXPECT_EQ(string_in(props.get(), "Status"), "Active");
  EXPECT_EQ(string_in(props.get(), "Category"), "ApplicationStatus");
  // The Id is only required to be non-empty.
  EXPECT_NE(string_in(props.get(), "Id"), "");
  Variant menu(g_variant_lookup_value(props.get(), "Menu", G_VARIANT_TYPE_OBJECT_PATH));
  ASSERT_TRUE(menu);
  EXPECT_STREQ(g_variant_get_string(menu.get(), nullptr), "/MenuBar");
  Variant is_menu(g_variant_lookup_value(props.get(), "ItemIsMenu", G_VARIANT_TYPE_BOOLEAN));
  ASSERT_TRUE(is_menu);
  EXPECT_FALSE(g_variant_get_boolean(is_menu.get())) << "a left click must reach Activate";

  // ToolTip is icon name, pixmaps, title and text; child 2 is the title.
  Variant tooltip(g_variant_lookup_value(props.get(), "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)")));
  ASSERT_TRUE(tooltip);
  Variant tooltip_title(g_variant_get_child_value(tooltip.get(), 2));
  EXPECT_STREQ(g_variant_get_string(tooltip_title.get(), nullptr), "Vostrel");

  Variant pixmaps(g_variant_lookup_value(props.get(), "IconPixmap", G_VARIANT_TYPE("a(iiay)")));
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  Variant pixmap(g_variant_get_child_value(pixmaps.get(), 0));
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  // `@ay` hands back a new reference to the byte array, which bytes_ref then owns.
  g_variant_get(pixmap.get(), "(ii@ay)", &width, &height, &bytes);
  Variant bytes_ref(bytes);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  gsize size = 0;
  const auto* argb = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  const RgbaImage rgba = test_icon();
  ASSERT_EQ(size, rgba.rgba.size());
  for (size_t p = 0; p < 32 * 32; ++p) {
    const uint8_t* in = &rgba.rgba[p * 4];
    const uint8_t* out = &argb[p * 4];
    // Each output pixel must be the input's bytes reordered A, R, G, B: pixel 0 reads in as 0, 7,
    // 14, 21 and must come out as 21, 0, 7, 14. The distinct bytes of test_icon make any other
    // order fail.
    ASSERT_EQ((std::vector<uint8_t>{out[0], out[1], out[2], out[3]}),
              (std::vector<uint8_t>{in[3], in[0], in[1], in[2]}))
        << "pixel " << p << " is not A, R, G, B";
  }
}

TEST_F(TraySni, MenuListsShowThenQuitAndAClickReachesTheMenuHandler) {
  start_item();
  // Parent 0 is the root, depth -1 asks for the whole tree and the empty list asks for all
  // properties; child 1 of the reply is the root node and its child 2 the list of its children.
  Variant layout = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(layout);
  Variant root(g_variant_get_child_value(layout.get(), 1));
  Variant children(g_variant_get_child_value(root.get(), 2));
  ASSERT_EQ(g_variant_n_children(children.get()), 2u);
  std::vector<std::string> labels;
  std::vector<gint32> ids;
  for (size_t i = 0; i < 2; ++i) {
    Variant boxed(g_variant_get_child_value(children.get(), i));
    // Each child arrives boxed in a variant and is unboxed before reading id, properties and
    // children.
    Variant child(g_variant_get_variant(boxed.get()));
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child.get(), "(i@a{sv}@av)", &id, &props, &grandchildren);
    Variant props_ref(props);
    Variant grandchildren_ref(grandchildren);
    labels.push_back(string_in(props, "label"));
    ids.push_back(id);
    // Neither item has a submenu.
    EXPECT_EQ(g_variant_n_children(grandchildren), 0u);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Show", "Quit"}));
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], 0);
  EXPECT_NE(ids[1], 0);

  std::string error;
  // A layout for an unknown parent id is refused with an error message.
  EXPECT_FALSE(call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                    g_variant_new("(ii@as)", 77, -1, g_variant_new_strv(nullptr, 0)), &error));
  EXPECT_NE(error, "");

  struct Case {
    gint32 id;
    const char* event;
    bool answered;
    std::vector<std::string> reaches;
  };
  // Clicking an item reaches the menu handler; hovered and opened events are answered without
  // reaching it; id 0, the root, is answered but chooses nothing; unknown ids 99 and -1 are
  // refused.
  const std::vector<Case> cases{
      {ids[0], "clicked", true, {"show"}},
      {ids[1], "clicked", true, {"quit"}},
      {ids[0], "hovered", true, {}},
      {ids[1], "opened", true, {}},
      {0, "clicked", true, {}},
      {99, "clicked", false, {}},
      {-1, "clicked", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + c.event);
    recorded_ = {};
    std::string event_error;
    Variant reply = menu_event(c.id, c.event, &event_error);
    EXPECT_EQ(static_cast<bool>(reply), c.answered) << event_error;
    EXPECT_EQ(recorded_.menu, c.reaches);
    // Menu events never reach the icon callback.
    EXPECT_TRUE(recorded_.icon.empty());
  }

  Variant about = call("/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0));
  EXPECT_TRUE(about);
  GVariantBuilder wanted;
  g_variant_builder_init(&wanted, G_VARIANT_TYPE("ai"));
  // Asks for Quit and the unknown id 99; the reply must hold only Quit, and only its label.
  g_variant_builder_add(&wanted, "i", ids[1]);
  g_variant_builder_add(&wanted, "i", 99);
  // Null-terminated, as g_variant_new_strv expects when given a length of -1.
  const char* label_only[] = {"label", nullptr};
  Variant group =
      call("/MenuBar", "com.canonical.dbusmenu", "GetGroupProperties",
           g_variant_new("(@ai@as)", g_variant_builder_end(&wanted), g_variant_new_strv(label_only, -1)));
  ASSERT_TRUE(group);
  Variant entries(g_variant_get_child_value(group.get(), 0));
  ASSERT_EQ(g_variant_n_children(entries.get()), 1u) << "the unknown id is left out";
  gint32 id = 0;
  GVariant* props = nullptr;
  g_variant_get_child(entries.get(), 0, "(i@a{sv})", &id, &props);
  Variant props_ref(props);
  EXPECT_EQ(id, ids[1]);
  EXPECT_EQ(string_in(props, "label"), "Quit");
  EXPECT_EQ(g_variant_n_children(props), 1u) << "only the property asked for";
}

TEST_F(TraySni, ActivateIsALeftPressThenReleaseAndContextMenuOnlyOpensTheMenu) {
  start_item();
  using Kind = TrayIconEvent::Kind;
  struct Case {
    const char* method;
    std::vector<TrayIconEvent> reaches;
  };
  // Activate is a left press then release, SecondaryActivate the same with the middle button, and
  // ContextMenu produces no icon event.
  const std::vector<Case> cases{
      {"Activate",
       {{Kind::click, MouseButton::left, ButtonState::down},
        {Kind::click, MouseButton::left, ButtonState::up}}},
      {"SecondaryActivate",
       {{Kind::click, MouseButton::middle, ButtonState::down},
        {Kind::click, MouseButton::middle, ButtonState::up}}},
      {"ContextMenu", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    recorded_ = {};
    ASSERT_TRUE(
        call("/StatusNotifierItem", "org.kde.StatusNotifierItem", c.method, g_variant_new("(ii)", 10, 10)));
    // The events must already be recorded once the reply has arrived, since call() stops pumping
    // there.
    ASSERT_EQ(recorded_.icon.size(), c.reaches.size());
    for (size_t i = 0; i < c.reaches.size(); ++i) EXPECT_TRUE(same(recorded_.icon[i], c.reaches[i])) << i;
    EXPECT_TRUE(recorded_.menu.empty());
  }
  // ContextMenu is the last case, so the menu open now is the one it showed; showing may come
  // after the reply, hence the wait.
  EXPECT_TRUE(pump_until([&] { return tray_->menu_shown(); })) << "ContextMenu opens the menu";
  tray_->close_menu();

  recorded_ = {};
  std::string error;
  // An argument of the wrong type is refused with an error message.
  EXPECT_FALSE(call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                    g_variant_new("(s)", "10"), &error));
  EXPECT_NE(error, "");
  // Scroll is answered but reports no icon event.
  EXPECT_TRUE(call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Scroll",
                   g_variant_new("(is)", 120, "vertical")));
  EXPECT_TRUE(recorded_.icon.empty());
}

TEST_F(TraySni, RegistersAgainWhenTheWatcherComesBack) {
  start_item();
  // Destroying the watcher gives up its name, which the tray must notice by clearing registered().
  watcher_.reset();
  ASSERT_TRUE(pump_until([&] { return !tray_->registered(); }));
  // The new watcher starts with an empty list, so exactly one entry afterwards means the item
  // registered once more.
  start_watcher();
  ASSERT_TRUE(pump_until([&] { return !watcher_->items().empty() && tray_->registered(); }));
  EXPECT_EQ(watcher_->items(), std::vector<std::string>{tray_->bus_name()});
}

// The form of the icon follows what the desktop runs when the icon is built.
class TrayChooser : public TraySni {
 protected:
  void SetUp() override {
    TraySni::SetUp();
    // A skip in the base SetUp leaves nothing to set up here.
    if (IsSkipped()) return;
    user_ = testing::open_other_connection();
    ASSERT_TRUE(user_);
  }

  // An XEmbed tray is taken to run when the _NET_SYSTEM_TRAY_S0 selection has an owner.
  bool xembed_host_runs() {
    ::Display* d = user_.get();
    return XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False)) != 0;
  }

  testing::XConnection user_;
};

TEST_F(TrayChooser, OnlyAWatcherGivesAStatusNotifierItem) {
  // Waits until no XEmbed tray is left, e.g. from a Trayer of an earlier test.
  ASSERT_TRUE(pump_until([&] { return !xembed_host_runs(); }));
  start_watcher();
  AutoTray tray;
  build(tray, recorded_);
  EXPECT_EQ(tray.backend(), AutoTray::Backend::status_notifier);
  // chosen() gives the tray AutoTray picked, so a failed cast means the other kind.
  auto* item = dynamic_cast<SniTray*>(tray.chosen());
  ASSERT_TRUE(item);
  ASSERT_TRUE(pump_until([&] { return item->registered(); }));
  EXPECT_EQ(watcher_->items(), std::vector<std::string>{item->bus_name()});
}

TEST_F(TrayChooser, AnXEmbedTrayWinsOverAWatcher) {
  testing::Trayer trayer;
  ASSERT_TRUE(trayer.started());
  ASSERT_TRUE(pump_until([&] { return xembed_host_runs(); }));
  start_watcher();
  AutoTray tray;
  build(tray, recorded_);
  EXPECT_EQ(tray.backend(), AutoTray::Backend::xembed);
  auto* icon = dynamic_cast<GtkTray*>(tray.chosen());
  ASSERT_TRUE(icon);
  EXPECT_TRUE(pump_until([&] { return icon->is_embedded(); }));
  // With the XEmbed tray chosen, nothing registers with the watcher.
  EXPECT_TRUE(watcher_->items().empty());
  testing::drain_events(user_.get());
}

TEST_F(TrayChooser, WithNeitherHostOrWithoutASessionBusTheIconWaitsForAnXEmbedTray) {
  ASSERT_TRUE(pump_until([&] { return !xembed_host_runs(); }));
  // Runs once with the session bus and no watcher, and once with the bus taken away.
  for (bool bus : {true, false}) {
    SCOPED_TRACE(bus ? "session bus without a watcher" : "no session bus");
    std::optional<std::string> address;
    std::optional<std::string> runtime_dir;
    if (!bus) {
      // Saves both variables so they can be put back after the case.
      address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      if (const char* dir = std::getenv("XDG_RUNTIME_DIR")) runtime_dir = dir;
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      // With the bus address unset and the runtime directory pointed at a path that doesn't exist,
      // neither variable leads to a session bus.
      setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
    }
    {
      // Scoped so that the AutoTray is destroyed before the environment is put back.
      AutoTray tray;
      build(tray, recorded_);
      EXPECT_EQ(tray.backend(), AutoTray::Backend::xembed);
      auto* icon = dynamic_cast<GtkTray*>(tray.chosen());
      ASSERT_TRUE(icon);
      // No tray host runs, so the icon waits undocked.
      EXPECT_FALSE(icon->is_embedded());
    }
    if (address) setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    // Puts XDG_RUNTIME_DIR back, or unsets it when it was unset before.
    if (!bus) runtime_dir ? setenv("XDG_RUNTIME_DIR", runtime_dir->c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace vostrel
