#include "platform/linux/x11_connection.h"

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

XErrorHandler previous_error_hook = nullptr;
XIOErrorHandler previous_io_hook = nullptr;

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

int on_x_error(::Display* display, XErrorEvent* event) {
  XErrorHandler chained;
  {
    std::lock_guard lock(registry_mutex());
    if (auto state = state_of(display)) {
      if (!state->first_error) state->first_error = describe(display, *event);
      return 0;
    }
    chained = previous_error_hook;
  }
  return chained ? chained(display, event) : 0;
}

int on_io_error(::Display* display) {
  XIOErrorHandler chained;
  {
    std::lock_guard lock(registry_mutex());
    if (auto state = state_of(display)) {
      state->lost = true;
      return 0;
    }
    chained = previous_io_hook;
  }
  return chained ? chained(display) : 0;
}

// Called after the I/O hook for our connections only; returning (instead of
// Xlib's exit) leaves the connection marked as broken.
void on_io_exit(::Display* display, void*) {
  std::lock_guard lock(registry_mutex());
  if (auto state = state_of(display)) state->lost = true;
}

// Puts our hooks on top, keeping whatever they replace (GTK installs its
// own when it opens its display) for the connections that are not ours.
void install_hooks() {
  static std::mutex install_mutex;
  std::lock_guard install_lock(install_mutex);
  XErrorHandler old_error = XSetErrorHandler(on_x_error);
  XIOErrorHandler old_io = XSetIOErrorHandler(on_io_error);
  std::lock_guard lock(registry_mutex());
  if (old_error != on_x_error) previous_error_hook = old_error;
  if (old_io != on_io_error) previous_io_hook = old_io;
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

std::string X11Connection::failure(std::string_view step) {
  std::string text(step);
  if (lost()) return text + ": connection to the X server lost";
  if (auto error = take_error()) return text + ": " + *error;
  return text + ": request failed";
}

}  // namespace vostrel
