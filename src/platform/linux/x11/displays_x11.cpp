#include "platform/linux/x11/displays_x11.h"

#include <cstring>

#include "platform/display_list.h"
#include "platform/linux/x11/x11_frame_grabber.h"

namespace vostrel {
namespace {

// The name under which the whole screen is one display.
std::string root_display_name(X11Connection& connection) {
  return "screen-" + std::to_string(DefaultScreen(connection.get()));
}

std::vector<Display> randr_monitors(X11Connection& connection) {
  std::vector<Display> displays;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(connection.get(), &event_base, &error_base)) return displays;
  if (!XRRQueryVersion(connection.get(), &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
    return displays;
  }
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(connection.get(), connection.root(), True, &count);
  if (monitors == nullptr) return displays;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    if (m.width <= 0 || m.height <= 0) continue;
    Display display;
    char* atom_name = m.name != None ? XGetAtomName(connection.get(), m.name) : nullptr;
    display.name = atom_name ? atom_name : "monitor-" + std::to_string(i);
    if (atom_name) XFree(atom_name);
    display.id = display_id_from_name(display.name);
    display.x = m.x;
    display.y = m.y;
    display.width = static_cast<uint32_t>(m.width);
    display.height = static_cast<uint32_t>(m.height);
    display.is_primary = m.primary != 0;
    displays.push_back(std::move(display));
  }
  XRRFreeMonitors(monitors);
  return displays;
}

}  // namespace

uint32_t whole_screen_display_id(X11Connection& connection) {
  return display_id_from_name(root_display_name(connection));
}

Result<std::vector<Display>> list_x11_displays(X11Connection& connection) {
  std::vector<Display> displays = randr_monitors(connection);
  if (connection.lost()) return fail(connection.failure("XRRGetMonitors"));
  (void)connection.take_error();  // a RandR error leaves the root window as the display
  if (displays.empty()) {
    ::Display* x = connection.get();
    const int screen = DefaultScreen(x);
    Display whole;
    whole.name = root_display_name(connection);
    whole.id = display_id_from_name(whole.name);
    whole.width = static_cast<uint32_t>(DisplayWidth(x, screen));
    whole.height = static_cast<uint32_t>(DisplayHeight(x, screen));
    whole.is_primary = true;
    displays.push_back(std::move(whole));
  }
  settle_primary_display(displays);
  return displays;
}

X11Displays::X11Displays(std::optional<std::string> display_name) : display_name_(std::move(display_name)) {}

Result<std::vector<Display>> X11Displays::enumerate() {
  auto connection = X11Connection::open(display_name_);
  if (!connection) return fail(connection.take_error());
  return list_x11_displays(**connection);
}

Result<Screenshot> X11Displays::screenshot(const Display& display) {
  auto connection = X11Connection::open(display_name_);
  if (!connection) return fail(connection.take_error());
  MonitorHandle rect{display.x, display.y, display.width, display.height};
  auto grabber = X11FrameGrabber::create(**connection, rect, GrabTransport::shared_memory);
  if (!grabber) return fail(grabber.take_error());
  auto frame = (*grabber)->grab();
  if (!frame) return fail(frame.take_error());
  Screenshot shot{frame->width, frame->height,
                  std::vector<uint8_t>(size_t{frame->width} * frame->height * 4)};
  const size_t row = size_t{frame->width} * 4;
  for (uint32_t y = 0; y < frame->height; ++y) {
    std::memcpy(shot.bgra.data() + y * row, frame->bgra + y * frame->stride, row);
  }
  return shot;
}

}  // namespace vostrel
