// One pair of Xlib error hooks for the whole process: errors on GDK's display
// reach GDK's error trap, errors on a capture connection reach that
// connection, also when both happen at the same time on different threads.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

// Xlib's headers first: the GTK helpers undefine Xlib's Status and Bool.
#include "platform/linux/x11/x11_connection.h"
// (keep this order)
#include "integration/gtk_test_support.h"

namespace vostrel {
namespace {

using testing::XConnection;

// Another client holds Alt+M on the root window, so a grab of it fails
// with BadAccess; released at the end.
class HeldKey {
 public:
  HeldKey() : holder_(testing::open_other_connection()) {
    if (!holder_) return;
    code_ = XKeysymToKeycode(holder_.get(), XK_m);
    XGrabKey(holder_.get(), code_, Mod1Mask, DefaultRootWindow(holder_.get()), False, GrabModeAsync,
             GrabModeAsync);
    XSync(holder_.get(), False);
  }
  ~HeldKey() {
    if (!holder_) return;
    XUngrabKey(holder_.get(), code_, Mod1Mask, DefaultRootWindow(holder_.get()));
    XSync(holder_.get(), False);
  }
  bool ok() const { return holder_ != nullptr; }
  KeyCode code() const { return code_; }

 private:
  XConnection holder_;
  KeyCode code_ = 0;
};

TEST(X11ErrorRouting, AGrabFailureInGdksTrapAndACaptureErrorAtTheSameTimeEachReachTheirOwner) {
  ASSERT_TRUE(testing::init_gtk());
  GdkDisplay* gdk = gdk_display_get_default();
  ::Display* gdk_x = gdk_x11_display_get_xdisplay(gdk);
  HeldKey held;
  ASSERT_TRUE(held.ok());
  auto capture = X11Connection::open(std::nullopt);
  ASSERT_TRUE(capture.ok()) << capture.error();

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // GDK's trap is in place on this (the UI) thread while the capture's
    // failing request runs on a thread of its own.
    gdk_x11_display_error_trap_push(gdk);
    std::optional<std::string> capture_error;
    std::thread capture_thread([&] {
      XWindowAttributes attributes;
      (void)XGetWindowAttributes((*capture)->get(), 0x1fffffff, &attributes);  // no such window
      Status synced = (*capture)->sync("XGetWindowAttributes");
      if (!synced) capture_error = synced.error();
    });
    XGrabKey(gdk_x, held.code(), Mod1Mask, DefaultRootWindow(gdk_x), False, GrabModeAsync, GrabModeAsync);
    capture_thread.join();
    const int grab_error = gdk_x11_display_error_trap_pop(gdk);

    EXPECT_EQ(grab_error, BadAccess);
    ASSERT_TRUE(capture_error.has_value());
    EXPECT_EQ(capture_error->rfind("XGetWindowAttributes: BadWindow", 0), 0u) << *capture_error;
  }
  // No error was left over on either side.
  EXPECT_EQ((*capture)->take_error(), std::nullopt);
}

}  // namespace
}  // namespace vostrel
