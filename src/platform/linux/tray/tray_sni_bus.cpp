/*
 * Opens a private session-bus connection within a bounded wait and asks the bus whether a
 * StatusNotifierWatcher owns its name. connect_session_bus resolves the address from the
 * environment, starts an asynchronous connect that reports to a fresh main context pushed as
 * thread default, and iterates only that context until the result arrives or the deadline passes.
 * The result is handed over through a heap PendingConnection; on timeout it is marked abandoned,
 * so a late callback closes the connection and frees it.
 */
#include <gio/gio.h>

#include <string>

#include "common/diagnostics.h"
#include "platform/linux/tray/tray_sni.h"

namespace vostrel {
namespace {

// The bound for the NameHasOwner call below.
constexpr int kCallTimeoutMs = 500;

std::string session_bus_address() {
  // A non-empty variable is used as given; otherwise the socket under XDG_RUNTIME_DIR is used only
  // if the file exists, e.g. /run/user/1000 gives unix:path=/run/user/1000/bus.
  if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  const char* runtime_dir = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir || !*runtime_dir) return {};
  const std::string path = std::string(runtime_dir) + "/bus";
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return {};
  // The path is escaped because characters such as ',' and ';' delimit parts of a D-Bus address.
  gchar* escaped = g_dbus_address_escape_value(path.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// The state of one connection attempt. When the wait gives up, a late
// result, should it ever be dispatched, is closed and dropped.
struct PendingConnection {
  GDBusConnection* connection = nullptr;
  bool done = false;
  bool abandoned = false;
};

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingConnection*>(data);
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
  if (error) {
    diag_line(std::string("session bus: ") + error->message);
    g_error_free(error);
  }
  if (pending->abandoned) {
    if (connection) {
      g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
      g_object_unref(connection);
    }
    delete pending;
    return;
  }
  pending->connection = connection;
  pending->done = true;
}

}  // namespace

GDBusConnection* connect_session_bus(std::chrono::milliseconds timeout) {
  const std::string address = session_bus_address();
  if (address.empty()) return nullptr;
  // The attempt reports to a private context, so waiting for it runs no
  // other source of the UI thread.
  GMainContext* context = g_main_context_new();
  // Pushing the context makes the asynchronous connect dispatch its callback there.
  g_main_context_push_thread_default(context);
  auto* pending = new PendingConnection;
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &on_connected, pending);
  // GLib monotonic time is in microseconds: a timeout of 1000 ms gives a deadline 1,000,000 later.
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout.count()) * 1000;
  while (!pending->done && g_get_monotonic_time() < deadline) {
    // Iterating without blocking keeps the deadline checked; with nothing dispatched it sleeps 1
    // ms so the loop does not spin.
    if (!g_main_context_iteration(context, FALSE)) g_usleep(1000);
  }
  g_main_context_pop_thread_default(context);
  GDBusConnection* connection = nullptr;
  if (pending->done) {
    connection = pending->connection;
    delete pending;
  } else {
    diag_line("session bus: no answer in time");
    // The callback now owns pending and frees it if it ever runs.
    pending->abandoned = true;
  }
  g_main_context_unref(context);
  return connection;
}

bool status_notifier_watcher_present(GDBusConnection* bus) {
  if (!bus) return false;
  GError* error = nullptr;
  // A synchronous call bounded by kCallTimeoutMs; a reply whose type is not (b) comes back as an
  // error, giving false.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    diag_line(std::string("session bus: ") + error->message);
    g_error_free(error);
    return false;
  }
  gboolean present = FALSE;
  g_variant_get(reply, "(b)", &present);
  g_variant_unref(reply);
  return present;
}

}  // namespace vostrel
