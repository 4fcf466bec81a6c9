/*
 * Makes sure one copy of the program runs per user, and lets a later start wake the first one.
 * claim first tries to own the id as a GApplication on the session bus. If it cannot register, or
 * there is no bus, claim_by_lock holds a flock on a file in the runtime folder and listens on a
 * Unix socket next to it. A later start either activates the remote GApplication or just connects
 * to that socket, then gets nullptr back. The object returned to the first instance owns the
 * GApplication, or the lock descriptor and the socket service, until it is destroyed.
 */
#include "platform/linux/gtk/single_instance_gio.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/diagnostics.h"
#include "common/guarded.h"

namespace vostrel {
namespace {

// The first instance on the session bus: "activate" from a later start.
class BusInstance final : public SingleInstance {
 public:
  // Takes over the caller's reference to `app` and releases it in the destructor. The handler is
  // disconnected first, so no activation can reach a deleted object.
  BusInstance(GApplication* app, std::function<void()> on_show) : app_(app), on_show_(std::move(on_show)) {
    g_signal_connect(app_, "activate", G_CALLBACK(&BusInstance::on_activate), this);
  }
  ~BusInstance() override {
    g_signal_handlers_disconnect_by_data(app_, this);
    g_object_unref(app_);
  }

 private:
  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<BusInstance*>(data);
    // guarded wraps the callback, so an exception from on_show does not escape into the GLib
    // signal emission.
    guarded("second start", [&] { self->on_show_(); });
  }

  GApplication* app_;
  std::function<void()> on_show_;
};

// The first instance without a bus: holds the lock; a connection to its
// socket is a later start asking.
class LockInstance final : public SingleInstance {
 public:
  // Takes ownership of the lock descriptor and of the service reference. The service starts
  // accepting only once the handler is connected.
  LockInstance(int lock_fd, std::string socket_path, GSocketService* service, std::function<void()> on_show)
      : lock_fd_(lock_fd), socket_path_(std::move(socket_path)), service_(service), on_show_(std::move(on_show)) {
    g_signal_connect(service_, "incoming", G_CALLBACK(&LockInstance::on_incoming), this);
    g_socket_service_start(service_);
  }
  // The socket file is removed before the descriptor is closed, which releases the lock. So an
  // instance that takes the lock afterwards cannot have its new socket removed by this one.
  ~LockInstance() override {
    g_signal_handlers_disconnect_by_data(service_, this);
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
    ::unlink(socket_path_.c_str());
    ::close(lock_fd_);
  }

 private:
  static gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer data) {
    auto* self = static_cast<LockInstance*>(data);
    guarded("second start", [&] { self->on_show_(); });
    return FALSE;  // the connection is closed when the signal returns
  }

  int lock_fd_;
  std::string socket_path_;
  GSocketService* service_;
  std::function<void()> on_show_;
};

// Returned when nothing could be claimed. The caller runs as if it were the first instance, but no
// later start can reach it.
class UnclaimedInstance final : public SingleInstance {};

// Both paths come from the runtime folder and the id: for "org.example.App" they are
// "<runtime>/org.example.App.lock" and "<runtime>/org.example.App.socket".
std::unique_ptr<SingleInstance> claim_by_lock(const std::string& app_id, std::function<void()> on_show) {
  const std::string base = std::string(g_get_user_runtime_dir()) + "/" + app_id;
  const std::string lock_path = base + ".lock";
  const std::string socket_path = base + ".socket";
  // O_CLOEXEC keeps child processes from inheriting the descriptor, and with it the lock.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    diag_line("single instance: cannot open " + lock_path + ": " + std::strerror(errno));
    return std::make_unique<UnclaimedInstance>();
  }
  // Non-blocking: any failure to get the lock at once is treated as another instance holding it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    // Another instance holds the lock: ask it to show itself.
    GSocketClient* client = g_socket_client_new();
    GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
    GError* error = nullptr;
    GSocketConnection* connection =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
    // The connection itself is the whole request; no bytes are sent, so it is closed straight
    // away.
    if (connection) {
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      g_object_unref(connection);
    } else {
      diag_line(std::string("single instance: cannot reach the running instance: ") +
                (error ? error->message : "unknown error"));
      g_clear_error(&error);
    }
    g_object_unref(address);
    g_object_unref(client);
    // nullptr tells the caller to end, even when the running instance could not be reached.
    return nullptr;
  }
  // The lock is ours: a socket left by an instance that ended is stale.
  ::unlink(socket_path.c_str());
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  GError* error = nullptr;
  const bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  g_object_unref(address);
  if (!listening) {
    diag_line(std::string("single instance: cannot listen on ") + socket_path + ": " +
              (error ? error->message : "unknown error"));
    g_clear_error(&error);
  }
  // Even when listening failed, the lock is kept, so a later start still sees it held and ends.
  return std::make_unique<LockInstance>(fd, socket_path, service, std::move(on_show));
}

}  // namespace

// The id is checked first because g_application_new accepts only valid ids.
std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& app_id, std::function<void()> on_show) {
  if (!g_application_id_is_valid(app_id.c_str())) {
    diag_line("single instance: invalid application id " + app_id);
    return std::make_unique<UnclaimedInstance>();
  }
  GApplication* app = g_application_new(app_id.c_str(), static_cast<GApplicationFlags>(0));
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    diag_line(std::string("single instance: ") + (error ? error->message : "cannot register"));
    g_clear_error(&error);
    g_object_unref(app);
    return claim_by_lock(app_id, std::move(on_show));
  }
  if (!g_application_get_dbus_connection(app)) {
    // No session bus: GApplication went on as a non-unique application.
    g_object_unref(app);
    return claim_by_lock(app_id, std::move(on_show));
  }
  // Another process owns the id, so activation goes to it over the bus. The flush makes sure the
  // message is sent before the reference is dropped and this start returns nullptr.
  if (g_application_get_is_remote(app)) {
    g_application_activate(app);
    g_dbus_connection_flush_sync(g_application_get_dbus_connection(app), nullptr, nullptr);
    g_object_unref(app);
    return nullptr;
  }
  // The reference from g_application_new passes to BusInstance.
  return std::make_unique<BusInstance>(app, std::move(on_show));
}

}  // namespace vostrel
