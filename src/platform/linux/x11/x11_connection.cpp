#include "platform/linux/x11/x11_connection.h"

#include <dlfcn.h>

#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace vostrel {

struct X11Connection::State {
  bool lost = false;
  std::optional<std::string> first_error;
};

namespace {

// Guards the registry and every State in it; the hooks below run on
// whichever thread made the failing call, with no Xlib lock held.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_map<::Display*, std::shared_ptr<X11Connection::State>>& registry() {
  static std::unordered_map<::Display*, std::shared_ptr<X11Connection::State>> map;
  return map;
}

std::shared_ptr<X11Connection::State> state_of(::Display* display) {
  auto found = registry().find(display);
  return found == registry().end() ? nullptr : found->second;
}

std::string describe(::Display* display, const XErrorEvent& event) {
  char text[256] = {};
  XGetErrorText(display, event.error_code, text, sizeof text);
  return std::string(text) + " (error " + std::to_string(event.error_code) + ", request " +
         std::to_string(event.request_code) + "." + std::to_string(event.minor_code) + ")";
}

// One pair of Xlib hooks, installed once for the whole process. Xlib's
// handlers are process-wide, and GDK swaps the error handler on every error
// trap (push installs its own, pop puts back what was there) on the UI
// thread while captures run on threads of their own. So the setters below
// stand in for Xlib's: what GDK (or anyone) installs becomes the handler
// for the connections that are not ours, and the router stays installed.
// The router gives each error to the connection it belongs to: ours to
// their State, GDK's display to GDK's handler and through it to GDK's trap.
using SetErrorHandler = XErrorHandler (*)(XErrorHandler);
using SetIOErrorHandler = XIOErrorHandler (*)(XIOErrorHandler);

struct Hooks {
  SetErrorHandler real_set_error = nullptr;
  SetIOErrorHandler real_set_io = nullptr;
  XErrorHandler xlib_default_error = nullptr;
  XIOErrorHandler xlib_default_io = nullptr;
  // What others installed last (their handler for their connections).
  XErrorHandler others_error = nullptr;
  XIOErrorHandler others_io = nullptr;
  std::function<void(::Display*)> on_server_lost;
};

int on_x_error(::Display* display, XErrorEvent* event);
int on_io_error(::Display* display);

Hooks& hooks() {
  static Hooks h;
  return h;
}

// Guarded by registry_mutex, like the registry.
void install_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    Hooks& h = hooks();
    h.real_set_error = reinterpret_cast<SetErrorHandler>(dlsym(RTLD_NEXT, "XSetErrorHandler"));
    h.real_set_io = reinterpret_cast<SetIOErrorHandler>(dlsym(RTLD_NEXT, "XSetIOErrorHandler"));
    if (h.real_set_error == nullptr || h.real_set_io == nullptr) return;  // Xlib not loaded
    // Setting none puts Xlib's defaults back; the next set answers them.
    XErrorHandler before_error = h.real_set_error(nullptr);
    h.xlib_default_error = h.real_set_error(on_x_error);
    XIOErrorHandler before_io = h.real_set_io(nullptr);
    h.xlib_default_io = h.real_set_io(on_io_error);
    std::lock_guard lock(registry_mutex());
    h.others_error = before_error == h.xlib_default_error ? nullptr : before_error;
    h.others_io = before_io == h.xlib_default_io ? nullptr : before_io;
  });
}

int on_x_error(::Display* display, XErrorEvent* event) {
  XErrorHandler chained;
  {
    std::lock_guard lock(registry_mutex());
    if (auto state = state_of(display)) {
      if (!state->first_error) state->first_error = describe(display, *event);
      return 0;
    }
    chained = hooks().others_error ? hooks().others_error : hooks().xlib_default_error;
  }
  return chained ? chained(display, event) : 0;
}

int on_io_error(::Display* display) {
  XIOErrorHandler chained;
  std::function<void(::Display*)> lost;
  {
    std::lock_guard lock(registry_mutex());
    if (auto state = state_of(display)) {
      state->lost = true;
      return 0;
    }
    chained = hooks().others_io ? hooks().others_io : hooks().xlib_default_io;
    lost = hooks().on_server_lost;
  }
  if (lost) lost(display);
  return chained ? chained(display) : 0;
}

// Called after the I/O hook for our connections only; returning (instead of
// Xlib's exit) leaves the connection marked as broken.
void on_io_exit(::Display* display, void*) {
  std::lock_guard lock(registry_mutex());
  if (auto state = state_of(display)) state->lost = true;
}

}  // namespace

Result<std::unique_ptr<X11Connection>> X11Connection::open(const std::optional<std::string>& display_name) {
  install_hooks();
  ::Display* display = XOpenDisplay(display_name ? display_name->c_str() : nullptr);
  if (display == nullptr) {
    const char* shown = display_name ? display_name->c_str() : XDisplayName(nullptr);
    return fail("cannot open X display \"" + std::string(shown ? shown : "") + "\"");
  }
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(::Display* display) : display_(display), state_(std::make_shared<State>()) {
  {
    std::lock_guard lock(registry_mutex());
    registry()[display_] = state_;
  }
  XSetIOErrorExitHandler(display_, on_io_exit, nullptr);
}

X11Connection::~X11Connection() {
  XCloseDisplay(display_);
  std::lock_guard lock(registry_mutex());
  // Another thread may already have a new connection at the same address.
  auto found = registry().find(display_);
  if (found != registry().end() && found->second == state_) registry().erase(found);
}

bool X11Connection::lost() const {
  std::lock_guard lock(registry_mutex());
  return state_->lost;
}

std::optional<std::string> X11Connection::take_error() {
  std::lock_guard lock(registry_mutex());
  return std::exchange(state_->first_error, std::nullopt);
}

Status X11Connection::sync(std::string_view step) {
  XSync(display_, False);
  if (lost()) return fail(failure(step));
  if (auto error = take_error()) return fail(std::string(step) + ": " + *error);
  return {};
}

void install_x11_error_routing() {
  install_hooks();
}

void on_x11_server_lost(std::function<void(::Display*)> handler) {
  install_hooks();
  std::lock_guard lock(registry_mutex());
  hooks().on_server_lost = std::move(handler);
}

std::string X11Connection::failure(std::string_view step) {
  std::string text(step);
  if (lost()) return text + ": connection to the X server lost";
  if (auto error = take_error()) return text + ": " + *error;
  return text + ": request failed";
}

}  // namespace vostrel

// Stand-ins for Xlib's two setters (the program's own definitions come first
// for every library that calls them): they change what the router passes
// the connections that are not ours to, and answer what was set before, as
// Xlib's would.
extern "C" XErrorHandler XSetErrorHandler(XErrorHandler handler) {
  vostrel::install_hooks();
  std::lock_guard lock(vostrel::registry_mutex());
  vostrel::Hooks& h = vostrel::hooks();
  XErrorHandler previous = h.others_error ? h.others_error : h.xlib_default_error;
  h.others_error = handler == h.xlib_default_error ? nullptr : handler;
  return previous;
}

extern "C" XIOErrorHandler XSetIOErrorHandler(XIOErrorHandler handler) {
  vostrel::install_hooks();
  std::lock_guard lock(vostrel::registry_mutex());
  vostrel::Hooks& h = vostrel::hooks();
  XIOErrorHandler previous = h.others_io ? h.others_io : h.xlib_default_io;
  h.others_io = handler == h.xlib_default_io ? nullptr : handler;
  return previous;
}
