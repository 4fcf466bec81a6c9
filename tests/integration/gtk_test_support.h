#pragma once

// Helpers for tests against the real X server (Xvfb) and GTK: one GTK
// initialisation per process, a main-loop pump that waits for a condition
// with a deadline, and a second X connection that plays the user (XTest) or
// another program.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status
#undef Bool

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

namespace vostrel::testing {

// False when there is no X display to test against.
inline bool init_gtk() {
  static const bool ok = std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr);
  return ok;
}

// Runs the GTK main loop until `done` holds or the deadline passes; answers
// `done()`. The deadline only bounds a wait, it is never what a test checks.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Lets every event the server has queued for GDK reach its handlers.
inline void drain_events(::Display* other) {
  XSync(other, False);
  XSync(gdk_x11_display_get_xdisplay(gdk_display_get_default()), False);
  for (int i = 0; i < 50; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
}

struct DisplayCloser {
  void operator()(::Display* display) const { XCloseDisplay(display); }
};
using XConnection = std::unique_ptr<::Display, DisplayCloser>;

inline XConnection open_other_connection() {
  return XConnection(XOpenDisplay(nullptr));
}

}  // namespace vostrel::testing
