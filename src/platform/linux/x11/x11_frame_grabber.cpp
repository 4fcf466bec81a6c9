/*
 * Copies a rectangle of the root window into one XImage that is reused for every frame, and draws
 * the XFixes cursor into it. create() tries a MIT-SHM segment when that transport is preferred and
 * the server has the extension, and otherwise falls back to a plain image backed by plain_pixels_.
 * Either way it refuses any pixel layout but 32-bit BGRX. grab() refills that same image and
 * answers a view of its pixels, so each grab overwrites what the last view showed.
 * refresh_cursor() reads the cursor's shape and place, and draw_cursor() blends it into the pixels
 * of the last grab, so it goes after grab().
 */
#include "platform/linux/x11/x11_frame_grabber.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <cstring>

namespace vostrel {
namespace {

// Four bytes a pixel, blue lowest, then green and red: the layout view() hands on without
// conversion.
bool is_bgrx(const XImage& image) {
  return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xFF0000 &&
         image.green_mask == 0xFF00 && image.blue_mask == 0xFF;
}

std::string format_text(const XImage& image) {
  return "unsupported screen format (depth " + std::to_string(image.depth) + ", " +
         std::to_string(image.bits_per_pixel) + " bits per pixel)";
}

}  // namespace

X11FrameGrabber::X11FrameGrabber(X11Connection& connection, const MonitorHandle& rect)
    : connection_(connection), rect_(rect) {
  int event_base = 0, error_base = 0;
  has_xfixes_ = XFixesQueryExtension(connection_.get(), &event_base, &error_base) != 0;
}

Result<std::unique_ptr<X11FrameGrabber>> X11FrameGrabber::create(X11Connection& connection,
                                                                 const MonitorHandle& rect,
                                                                 GrabTransport preferred) {
  if (rect.width == 0 || rect.height == 0) return fail("empty capture rectangle");
  std::unique_ptr<X11FrameGrabber> grabber(new X11FrameGrabber(connection, rect));
  // Any shared-memory failure, whether a missing extension, shmget, shmat or a refused attach,
  // falls back to the plain image unless the connection broke, since then every later request
  // fails too.
  Status ready = preferred == GrabTransport::shared_memory && XShmQueryExtension(connection.get())
                     ? grabber->attach_shared_memory()
                     : Status(fail("no MIT-SHM"));
  if (!ready) {
    if (connection.lost()) return fail(connection.failure("XShmAttach"));
    if (auto made = grabber->make_plain_image(); !made) return fail(made.take_error());
  }
  // Checked after either path, because the default visual decides the layout; a 16-bit screen, for
  // example, is refused with its depth in the text.
  if (!is_bgrx(*grabber->image_)) return fail(format_text(*grabber->image_));
  return grabber;
}

Status X11FrameGrabber::attach_shared_memory() {
  ::Display* display = connection_.get();
  const int screen = DefaultScreen(display);
  image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                           nullptr, &shm_, rect_.width, rect_.height);
  if (image_ == nullptr) return fail("XShmCreateImage failed");
  auto release_image = [&] {
    XDestroyImage(image_);
    image_ = nullptr;
  };
  // One row stride times the rows; at 1920 pixels of 32 bits a row is 7680 bytes, so 1080p needs
  // 8294400 bytes.
  shm_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
  if (shm_.shmid < 0) {
    release_image();
    return fail("shmget failed");
  }
  // The image and the segment share one address, so what the server writes into the segment is the
  // image's pixels.
  shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
  if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    // Cleared before XDestroyImage, which would otherwise free this address as if it were its own.
    image_->data = nullptr;
    release_image();
    return fail("shmat failed");
  }
  // The first frame would otherwise fault in every page of the segment one
  // by one (30 ms for 1080p on a virtual machine); one call maps them all.
  // Kernels before 5.14 refuse it, and the pages come on first use as usual.
  (void)madvise(shm_.shmaddr, size_t(image_->bytes_per_line) * image_->height, MADV_POPULATE_WRITE);
  shm_.readOnly = False;
  // XShmAttach is only queued; the sync makes a refusal come back here as a Status instead of at
  // the first grab.
  XShmAttach(display, &shm_);
  Status attached = connection_.sync("XShmAttach");
  // Marked for removal now: the segment goes away with its last user, also
  // when this process dies.
  shmctl(shm_.shmid, IPC_RMID, nullptr);
  if (!attached) {
    shmdt(shm_.shmaddr);
    image_->data = nullptr;
    release_image();
    return attached;
  }
  shm_attached_ = true;
  transport_ = GrabTransport::shared_memory;
  return {};
}

Status X11FrameGrabber::make_plain_image() {
  ::Display* display = connection_.get();
  const int screen = DefaultScreen(display);
  const size_t stride = size_t{rect_.width} * 4;
  // image_ points into this buffer without owning it, so the buffer must not be reassigned or
  // resized while image_ lives.
  plain_pixels_.assign(stride * rect_.height, 0);
  image_ = XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, 0,
                        plain_pixels_.data(), rect_.width, rect_.height, 32, static_cast<int>(stride));
  if (image_ == nullptr) return fail("XCreateImage failed");
  transport_ = GrabTransport::plain;
  return {};
}

X11FrameGrabber::~X11FrameGrabber() {
  if (image_ == nullptr) return;
  // shm_attached_ is set only after a successful attach. The server is told to detach, and synced,
  // before this side unmaps; when the connection is lost, only the unmapping is done.
  if (shm_attached_) {
    if (!connection_.lost()) {
      XShmDetach(connection_.get(), &shm_);
      XSync(connection_.get(), False);
    }
    shmdt(shm_.shmaddr);
  }
  // The pixels are not Xlib's: the shared segment or plain_pixels_.
  image_->data = nullptr;
  XDestroyImage(image_);
}

FrameView X11FrameGrabber::view() const {
  return FrameView{rect_.width, rect_.height, static_cast<size_t>(image_->bytes_per_line),
                   reinterpret_cast<const uint8_t*>(image_->data)};
}

Result<FrameView> X11FrameGrabber::grab() {
  ::Display* display = connection_.get();
  if (transport_ == GrabTransport::shared_memory) {
    // A rectangle that no longer lies wholly on the root window fails here, with the X error in
    // the text.
    if (!XShmGetImage(display, connection_.root(), image_, rect_.x, rect_.y, AllPlanes)) {
      return fail(connection_.failure("XShmGetImage"));
    }
  } else if (XGetSubImage(display, connection_.root(), rect_.x, rect_.y, rect_.width, rect_.height, AllPlanes,
                          ZPixmap, image_, 0, 0) == nullptr) {
    return fail(connection_.failure("XGetImage"));
  }
  return view();
}

bool X11FrameGrabber::refresh_cursor() {
  if (!has_xfixes_) return false;
  XFixesCursorImage* cursor = XFixesGetCursorImage(connection_.get());
  if (cursor == nullptr) return false;
  // The cursor image's top-left corner in root coordinates: a pointer at (100, 50) with hotspot
  // (4, 4) gives (96, 46).
  const int64_t left = int64_t{cursor->x} - cursor->xhot;
  const int64_t top = int64_t{cursor->y} - cursor->yhot;
  const bool changed = cursor_.argb == nullptr || cursor->cursor_serial != cursor_serial_ ||
                       left != cursor_left_ || top != cursor_top_;
  // Pixels are converted only when the shape changes; a cursor that only moved keeps its converted
  // pixels.
  if (cursor->cursor_serial != cursor_serial_ || cursor_.argb == nullptr) {
    // XFixes hands 32-bit pixels in unsigned longs; the upper half is not ours.
    cursor_pixels_.resize(size_t{cursor->width} * cursor->height);
    for (size_t i = 0; i < cursor_pixels_.size(); ++i) {
      cursor_pixels_[i] = static_cast<uint32_t>(cursor->pixels[i]);
    }
    cursor_ = CursorImage{cursor->width, cursor->height, cursor_pixels_.data()};
    cursor_serial_ = cursor->cursor_serial;
  }
  cursor_left_ = left;
  cursor_top_ = top;
  XFree(cursor);
  return changed;
}

void X11FrameGrabber::draw_cursor() {
  if (image_ == nullptr || cursor_.argb == nullptr) return;
  // The cursor's place is made relative to the grabbed rectangle: a rectangle at x 1920 and a
  // cursor at 2000 give 80.
  blend_cursor(reinterpret_cast<uint8_t*>(image_->data), rect_.width, rect_.height,
               static_cast<size_t>(image_->bytes_per_line), cursor_, cursor_left_ - rect_.x,
               cursor_top_ - rect_.y);
}

}  // namespace vostrel
