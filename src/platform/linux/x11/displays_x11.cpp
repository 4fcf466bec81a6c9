#include "platform/linux/x11/displays_x11.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/display_list.h"
#include "platform/linux/x11/x11_frame_grabber.h"

namespace vostrel {
namespace {

// The one display that stands for the whole root window.
Display whole_screen(X11Connection& connection) {
  ::Display* x = connection.get();
  const int screen = DefaultScreen(x);
  Display whole;
  whole.name = "screen-" + std::to_string(screen);
  whole.id = display_id_from_name(whole.name);
  whole.width = static_cast<uint32_t>(DisplayWidth(x, screen));
  whole.height = static_cast<uint32_t>(DisplayHeight(x, screen));
  whole.is_primary = true;
  return whole;
}

// The names of the outputs a monitor shows, in its order.
std::vector<std::string> output_names(X11Connection& connection, const XRRMonitorInfo& monitor) {
  std::vector<std::string> names;
  if (monitor.noutput <= 0) return names;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(connection.get(), connection.root());
  if (resources == nullptr) return names;
  for (int i = 0; i < monitor.noutput; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(connection.get(), resources, monitor.outputs[i]);
    if (info == nullptr) continue;
    names.emplace_back(info->name, static_cast<size_t>(info->nameLen));
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(resources);
  return names;
}

// RandR's monitors in the server's order, or nothing when the server has no
// RandR 1.5 (its root window is then the one display). An error when the
// server refused the query.
using RandrMonitors = std::optional<std::vector<Display>>;
Result<RandrMonitors> randr_monitors(X11Connection& connection) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(connection.get(), &event_base, &error_base)) return RandrMonitors{};
  if (!XRRQueryVersion(connection.get(), &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
    return RandrMonitors{};
  }
  (void)connection.take_error();  // an earlier request's error is not this query's
  int count = -1;
  XRRMonitorInfo* monitors = XRRGetMonitors(connection.get(), connection.root(), True, &count);
  // No list and a count of 0 is an answer: no monitor is lit.
  if (monitors == nullptr && count != 0) return fail(connection.failure("XRRGetMonitors"));
  std::vector<Display> displays;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    if (m.width <= 0 || m.height <= 0) continue;
    Display display;
    display.x = m.x;
    display.y = m.y;
    display.width = static_cast<uint32_t>(m.width);
    display.height = static_cast<uint32_t>(m.height);
    char* atom_name = m.name != None ? XGetAtomName(connection.get(), m.name) : nullptr;
    if (atom_name) {
      display.name = atom_name;
      XFree(atom_name);
    } else {
      display.name =
          unnamed_display_name(output_names(connection, m),
                               MonitorHandle{display.x, display.y, display.width, display.height}, displays);
    }
    display.id = display_id_from_name(display.name);
    display.is_primary = m.primary != 0;
    displays.push_back(std::move(display));
  }
  XRRFreeMonitors(monitors);
  (void)connection.take_error();  // a name that could not be read is made up above
  return RandrMonitors{std::move(displays)};
}

}  // namespace

Result<std::vector<Display>> query_x11_displays(X11Connection& connection) {
  auto monitors = randr_monitors(connection);
  if (connection.lost()) return fail(connection.failure("XRRGetMonitors"));
  if (!monitors) return fail(monitors.take_error());
  if (!*monitors) return std::vector<Display>{whole_screen(connection)};
  std::vector<Display> displays = std::move(**monitors);
  settle_primary_display(displays);
  return displays;
}

Result<std::vector<Display>> list_x11_displays(X11Connection& connection) {
  auto displays = query_x11_displays(connection);
  if (connection.lost()) return fail(connection.failure("XRRGetMonitors"));
  // A refused query, or no monitor lit, leaves the root window as the display.
  if (!displays || displays->empty()) return std::vector<Display>{whole_screen(connection)};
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
