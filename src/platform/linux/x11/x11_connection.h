#pragma once

// One Xlib connection with error handling of its own. Xlib's error hooks are
// process-wide, so one pair of hooks, installed once, serves every
// connection: an X error on one of ours is kept as that connection's error
// text, and an I/O error (the server went away) marks it lost and never
// ends the process. Errors on connections opened elsewhere (GDK's) go to
// the handler their owner installed: this file stands in for Xlib's
// XSetErrorHandler and XSetIOErrorHandler, so GDK's error traps install
// their handler for GDK's display only and never take the hooks away from
// the capture threads' connections.

#include "platform/linux/x11/x11_headers.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vostrel {

// Installs the hooks (once; later calls do nothing). Opening a connection
// installs them too.
void install_x11_error_routing();

// Runs `handler` when a connection that is not ours (GDK's display) loses
// its server, before that connection's own I/O error handler (GDK's ends
// the process). On the thread that noticed; one handler, replaced by the
// next call.
void on_x11_server_lost(std::function<void(::Display*)> handler);

class X11Connection {
 public:
  // Opens `display_name`, or $DISPLAY when absent. Any thread; the
  // connection must then be used by one thread at a time.
  static Result<std::unique_ptr<X11Connection>> open(const std::optional<std::string>& display_name);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  ::Display* get() const { return display_; }
  ::Window root() const { return DefaultRootWindow(display_); }
  std::string name() const { return DisplayString(display_); }

  // The connection broke; every later request fails at once.
  bool lost() const;
  // The first X error since the last call, as its text; nothing when none.
  std::optional<std::string> take_error();
  // Waits for the server to handle every request so far; answers
  // "<step>: <first error>" when one of them failed.
  Status sync(std::string_view step);
  // "<step>: " and why the last request failed: the X error, a lost
  // connection, or "request failed" when Xlib said nothing more.
  std::string failure(std::string_view step);

  struct State;

 private:
  explicit X11Connection(::Display* display);
  ::Display* display_;
  std::shared_ptr<State> state_;
};

}  // namespace vostrel
