#include "platform/linux/x11/screen_capture_x11.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "common/diagnostics.h"
#include "common/tick_schedule.h"
#include "platform/display_list.h"
#include "platform/grab_offset.h"
#include "platform/linux/x11/displays_x11.h"
#include "platform/monitor_tracker.h"

namespace vostrel {
namespace {

using Clock = std::chrono::steady_clock;

// Writing to a server that went away raises SIGPIPE, whose default action
// ends the process. The capture thread blocks it, so the write fails with
// EPIPE instead, and consumes what is pending before it unblocks it.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
};

// The instant of an X server timestamp. Servers stamp events with their
// monotonic clock in milliseconds, kept in 32 bits (steady_clock is that
// clock too); a stamp ahead of now or more than a second back is not that
// clock, and the event counts as made now.
Clock::time_point server_instant(Time stamp) {
  const Clock::time_point now = Clock::now();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const uint32_t back = static_cast<uint32_t>(now_ms) - static_cast<uint32_t>(stamp);
  if (back > 1000) return now;
  // The middle of its millisecond.
  const Clock::time_point at =
      Clock::time_point(std::chrono::milliseconds(now_ms - back)) + std::chrono::microseconds(500);
  return std::min(at, now);
}

class StopControl final : public CaptureControl {
 public:
  void stop() override { stopped = true; }
  bool stopped = false;
};

// The events of the capture's connection: damage of the root window (when
// asked for and XDamage exists), and RandR's notices that the screen or an
// output or CRTC changed.
class ScreenEvents {
 public:
  ScreenEvents(X11Connection& connection, bool watch_damage) : connection_(connection) {
    ::Display* x = connection.get();
    int error_base = 0, major = 0, minor = 0;
    if (XRRQueryExtension(x, &randr_base_, &error_base) && XRRQueryVersion(x, &major, &minor)) {
      int mask = RRScreenChangeNotifyMask;
      if (major > 1 || minor >= 2) mask |= RRCrtcChangeNotifyMask | RROutputChangeNotifyMask;
      XRRSelectInput(x, connection.root(), mask);
    } else {
      randr_base_ = -1;
    }
    if (watch_damage && XDamageQueryExtension(x, &damage_base_, &error_base) &&
        XDamageQueryVersion(x, &major, &minor)) {
      damage_ = XDamageCreate(x, connection.root(), XDamageReportNonEmpty);
      if (!connection.sync("XDamageCreate")) damage_ = None;
    }
    (void)connection.take_error();  // without the notices the capture still looks once a second
  }
  ~ScreenEvents() {
    if (damage_ != None && !connection_.lost()) XDamageDestroy(connection_.get(), damage_);
  }
  ScreenEvents(const ScreenEvents&) = delete;
  ScreenEvents& operator=(const ScreenEvents&) = delete;

  bool watches_damage() const { return damage_ != None; }
  // Called with the instant of each damage notice (the screen updated).
  void on_update(std::function<void(Clock::time_point)> updated) { updated_ = std::move(updated); }

  // Reads the queued events; damage is cleared so that the next drawing
  // reports again.
  void read() {
    ::Display* x = connection_.get();
    bool damaged = false;
    while (XPending(x) > 0) {
      XEvent event;
      XNextEvent(x, &event);
      if (damage_ != None && event.type == damage_base_ + XDamageNotify) {
        damaged = true;
        if (updated_) updated_(server_instant(reinterpret_cast<const XDamageNotifyEvent&>(event).timestamp));
      } else if (randr_base_ >= 0 && event.type == randr_base_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);  // keeps Xlib's idea of the screen size current
        screen_changed_ = true;
      } else if (randr_base_ >= 0 && event.type == randr_base_ + RRNotify) {
        screen_changed_ = true;
      }
    }
    if (damaged) {
      XDamageSubtract(x, damage_, None, None);
      XFlush(x);
    }
    damaged_ = damaged_ || damaged;
  }

  // Sleeps until `deadline`, reading the events as they come, so that
  // every update of the screen reports and not only the first of a tick
  // (without damage notices, only RandR's wake it).
  void wait_until(Clock::time_point deadline) {
    const int fd = ConnectionNumber(connection_.get());
    for (;;) {
      read();
      if (connection_.lost()) return;
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                          static_cast<long>(left.count() % 1'000'000'000)};
      pollfd readable{fd, POLLIN, 0};
      const bool broken = ppoll(&readable, 1, &wait, nullptr) > 0 &&
                          (readable.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      if (broken) {
        read();  // a server that went away marks the connection lost here
        if (!connection_.lost()) std::this_thread::sleep_until(deadline);
        return;
      }
    }
  }
  // Whether there was damage, or a change of the screen, since the last ask.
  bool take_damage() { return std::exchange(damaged_, false); }
  bool take_screen_change() { return std::exchange(screen_changed_, false); }

 private:
  X11Connection& connection_;
  int randr_base_ = -1;
  int damage_base_ = 0;
  Damage damage_ = None;
  std::function<void(Clock::time_point)> updated_;
  bool damaged_ = false;
  bool screen_changed_ = false;
};

// The part of `rect` that lies on the root window now.
std::optional<MonitorHandle> clip_to_root(X11Connection& connection, const MonitorHandle& rect) {
  ::Window root_return;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(connection.get(), connection.root(), &root_return, &x, &y, &width, &height, &border,
                    &depth)) {
    return std::nullopt;
  }
  const int64_t left = std::max<int64_t>(rect.x, 0), top = std::max<int64_t>(rect.y, 0);
  const int64_t right = std::min<int64_t>(int64_t{rect.x} + rect.width, width);
  const int64_t bottom = std::min<int64_t>(int64_t{rect.y} + rect.height, height);
  if (right <= left || bottom <= top) return std::nullopt;
  return MonitorHandle{static_cast<int32_t>(left), static_cast<int32_t>(top),
                       static_cast<uint32_t>(right - left), static_cast<uint32_t>(bottom - top)};
}

// The grabber of the captured monitor, remade when the monitor moves,
// changes size or is replaced by another over its area, and absent while
// it is gone.
class MonitorFollower {
 public:
  MonitorFollower(X11Connection& connection, const MonitorHandle& monitor, GrabTransport transport)
      : connection_(connection), given_(monitor), transport_(transport), tracker_(monitor) {}

  // Grabs `monitor` as it was given, and learns which display it is.
  Status start() {
    (void)tracker_.update(query_x11_displays(connection_));
    if (connection_.lost()) return fail(connection_.failure("XRRGetMonitors"));
    auto made = X11FrameGrabber::create(connection_, given_, transport_);
    if (!made) return fail(made.take_error());
    grabber_ = std::move(*made);
    return {};
  }

  // Looks where the monitor is now and remakes the grabber when that
  // changed, with one diagnostics line. Answers whether it changed. A
  // refused query changes nothing: the same area is grabbed, and
  // wants_look() asks for another query at the next tick.
  Result<bool> follow() {
    std::optional<MonitorHandle> now = tracker_.update(query_x11_displays(connection_));
    if (connection_.lost()) return fail(connection_.failure("XRRGetMonitors"));
    if (tracker_.query_failed()) return false;
    if (now) now = clip_to_root(connection_, *now);
    if (!now) {
      if (!grabber_) return false;
      grabber_.reset();
      diag_line("Capture: monitor gone, keeping the last picture");
      return true;
    }
    if (grabber_ && grabber_->rect() == *now) return false;
    grabber_.reset();  // its shared memory goes before the new image takes its own
    auto made = X11FrameGrabber::create(connection_, *now, transport_);
    if (!made) return fail(made.take_error());
    grabber_ = std::move(*made);
    diag_line("Capture: monitor changed to " + geometry_text(*now));
    return true;
  }

  // The last query was refused: where the monitor is may have changed.
  bool wants_look() const { return tracker_.query_failed(); }
  X11FrameGrabber* grabber() const { return grabber_.get(); }

 private:
  X11Connection& connection_;
  const MonitorHandle given_;
  const GrabTransport transport_;
  MonitorTracker tracker_;
  std::unique_ptr<X11FrameGrabber> grabber_;
};

// Frames keep coming for a few ticks after the last change, so the last
// picture is offered even when its first copy met a full queue.
constexpr int kSettleTicks = 3;
constexpr auto kStillFrameInterval = std::chrono::seconds(1);
// How often the monitor's place is looked up without a notice from RandR.
constexpr auto kMonitorLookInterval = std::chrono::seconds(1);

}  // namespace

X11ScreenCapture::X11ScreenCapture(X11CaptureOptions options) : options_(std::move(options)) {}

Result<std::vector<MonitorHandle>, PlatformError> X11ScreenCapture::enumerate_monitor_handles() {
  auto connection = X11Connection::open(options_.display_name);
  if (!connection) return fail(PlatformError(0, connection.error()));
  auto displays = list_x11_displays(**connection);
  if (!displays) return fail(PlatformError(0, displays.error()));
  std::vector<MonitorHandle> handles;
  for (const Display& d : *displays) handles.push_back(MonitorHandle{d.x, d.y, d.width, d.height});
  return handles;
}

Status X11ScreenCapture::capture(const MonitorHandle& monitor, uint32_t fps, CaptureFrameHandler& handler) {
  SigpipeBlock sigpipe_blocked;
  Status ended = run(monitor, fps, handler);
  handler.on_closed();
  return ended;
}

Status X11ScreenCapture::run(const MonitorHandle& monitor, uint32_t fps, CaptureFrameHandler& handler) {
  auto connection = X11Connection::open(options_.display_name);
  if (!connection) return fail(connection.take_error());
  X11Connection& x = **connection;
  MonitorFollower follower(x, monitor, options_.transport);
  if (Status started = follower.start(); !started) return started;
  ScreenEvents events(x, options_.skip_unchanged);

  const auto period = std::chrono::nanoseconds(1'000'000'000) / std::max<uint32_t>(fps, 1);
  StopControl control;
  int settle = kSettleTicks;
  Clock::time_point last_frame{};
  Clock::time_point next_look = Clock::now() + kMonitorLookInterval;
  Clock::time_point next = Clock::now();
  // The grabs go between the screen's own updates when it changes steadily
  // (see GrabOffset); the schedule's instants stay those of the start.
  GrabOffset grab_offset(period);
  const Clock::time_point schedule_base = next;
  events.on_update([&](Clock::time_point at) { grab_offset.add_update(at - schedule_base); });
  for (;;) {
    if (handler.stop_requested()) return {};
    events.read();
    if (x.lost()) return fail(x.failure("capture"));
    if (events.take_screen_change() || follower.wants_look() || Clock::now() >= next_look) {
      next_look = Clock::now() + kMonitorLookInterval;
      auto changed = follower.follow();
      if (!changed) return fail(changed.take_error());
      if (*changed) settle = kSettleTicks;
    }
    // While the monitor is gone nothing is delivered: the handler keeps the
    // last picture, as for a capture that stops delivering.
    if (X11FrameGrabber* grabber = follower.grabber()) {
      bool cursor_changed = grabber->refresh_cursor();
      bool deliver = true;
      if (events.watches_damage()) {
        if (events.take_damage() || cursor_changed) settle = kSettleTicks;
        deliver = settle > 0 || Clock::now() - last_frame >= kStillFrameInterval;
        if (settle > 0) --settle;
      }
      if (x.lost()) return fail(x.failure("capture"));
      if (deliver) {
        auto frame = grabber->grab();
        if (!frame && !x.lost()) {
          // The screen changed before its notice came: look now, and grab
          // what the monitor is now.
          auto changed = follower.follow();
          if (!changed) return fail(changed.take_error());
          grabber = follower.grabber();
          if (*changed && grabber) {
            settle = kSettleTicks;
            grabber->refresh_cursor();
            frame = grabber->grab();
          } else if (follower.wants_look()) {
            grabber = nullptr;  // where it is now is not known: no frame this tick, and a look at the next
          }
        }
        if (grabber) {
          if (!frame) return fail(frame.take_error());
          grabber->draw_cursor();
          last_frame = Clock::now();
          Status answer = handler.on_frame_arrived(*frame, control);
          if (!answer) return answer;
          if (control.stopped) return {};
        }
      }
    }
    // Late: the next grab at once, the later ones on the same instants as
    // before, which the recording's start and its ticks were set by (each
    // moved by the offset).
    // Without damage notices no update is seen, and the offset stays 0.
    const std::chrono::nanoseconds offset = grab_offset.next();
    next = next_deadline_on_phase(next + period, period, Clock::now() - offset);
    events.wait_until(next + offset);
  }
}

}  // namespace vostrel
