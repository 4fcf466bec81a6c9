#pragma once

// Grabs of one rectangle of the root window into client memory: MIT-SHM
// when the server offers it, plain XGetSubImage otherwise, both into an
// image made once. And the XFixes cursor drawn into a grab.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/cursor_blend.h"
#include "platform/linux/x11/x11_connection.h"
#include "platform/result.h"
#include "platform/screen_capture.h"

namespace vostrel {

enum class GrabTransport { shared_memory, plain };

class X11FrameGrabber {
 public:
  // Prepares grabs of `rect` (which must lie inside the root window).
  // `preferred` shared_memory falls back to plain when MIT-SHM is missing
  // or cannot be attached. Fails on a pixel format other than 32-bit BGRX.
  static Result<std::unique_ptr<X11FrameGrabber>> create(X11Connection& connection, const MonitorHandle& rect,
                                                         GrabTransport preferred);
  ~X11FrameGrabber();
  X11FrameGrabber(const X11FrameGrabber&) = delete;
  X11FrameGrabber& operator=(const X11FrameGrabber&) = delete;

  // Reads the rectangle. The view's pixels are the grabber's own, writable
  // by the caller and valid until the next grab.
  Result<FrameView> grab();
  // Reads the cursor's image and place (one round trip); answers whether
  // either changed since the last read. Without XFixes, or when the read
  // fails, there is no cursor and nothing changes.
  bool refresh_cursor();
  // Draws the cursor of the last refresh into the last grab.
  void draw_cursor();

  GrabTransport transport() const { return transport_; }
  const MonitorHandle& rect() const { return rect_; }

 private:
  X11FrameGrabber(X11Connection& connection, const MonitorHandle& rect);
  Status attach_shared_memory();
  Status make_plain_image();
  FrameView view() const;

  X11Connection& connection_;
  MonitorHandle rect_;
  GrabTransport transport_ = GrabTransport::plain;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool shm_attached_ = false;
  std::vector<char> plain_pixels_;
  bool has_xfixes_ = false;
  std::vector<uint32_t> cursor_pixels_;
  CursorImage cursor_{};
  int64_t cursor_left_ = 0;  // the image's top-left corner on the root window
  int64_t cursor_top_ = 0;
  unsigned long cursor_serial_ = 0;
};

}  // namespace vostrel
