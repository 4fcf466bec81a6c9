#include "platform/linux/x11/screen_capture_x11.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/linux/x11/displays_x11.h"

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

class StopControl final : public CaptureControl {
 public:
  void stop() override { stopped = true; }
  bool stopped = false;
};

// Damage of the root window; tells whether anything was drawn since the
// last look.
class DamageWatch {
 public:
  static std::unique_ptr<DamageWatch> create(X11Connection& connection) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(connection.get(), &event_base, &error_base)) return nullptr;
    if (!XDamageQueryVersion(connection.get(), &major, &minor)) return nullptr;
    Damage damage = XDamageCreate(connection.get(), connection.root(), XDamageReportNonEmpty);
    if (!connection.sync("XDamageCreate")) return nullptr;
    return std::unique_ptr<DamageWatch>(new DamageWatch(connection, damage, event_base));
  }
  ~DamageWatch() {
    if (!connection_.lost()) XDamageDestroy(connection_.get(), damage_);
  }

  // Reads the queued events; when there was damage, clears it so that the
  // next drawing reports again.
  bool changed() {
    bool damaged = false;
    while (XPending(connection_.get()) > 0) {
      XEvent event;
      XNextEvent(connection_.get(), &event);
      if (event.type == event_base_ + XDamageNotify) damaged = true;
    }
    if (damaged) XDamageSubtract(connection_.get(), damage_, None, None);
    return damaged;
  }

 private:
  DamageWatch(X11Connection& connection, Damage damage, int event_base)
      : connection_(connection), damage_(damage), event_base_(event_base) {}
  X11Connection& connection_;
  Damage damage_;
  int event_base_;
};

// The part of `rect` that lies on the root window now (its size may have
// changed since the capture started).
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

// Frames keep coming for a few ticks after the last change, so the last
// picture is offered even when its first copy met a full queue.
constexpr int kSettleTicks = 3;
constexpr auto kStillFrameInterval = std::chrono::seconds(1);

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
  auto grabber = X11FrameGrabber::create(x, monitor, options_.transport);
  if (!grabber) return fail(grabber.take_error());
  std::unique_ptr<DamageWatch> damage = options_.skip_unchanged ? DamageWatch::create(x) : nullptr;

  const auto period = std::chrono::nanoseconds(1'000'000'000) / std::max<uint32_t>(fps, 1);
  StopControl control;
  int settle = kSettleTicks;
  Clock::time_point last_frame{};
  Clock::time_point next = Clock::now();
  for (;;) {
    if (handler.stop_requested()) return {};
    bool cursor_changed = (*grabber)->refresh_cursor();
    bool deliver = true;
    if (damage) {
      if (damage->changed() || cursor_changed) settle = kSettleTicks;
      deliver = settle > 0 || Clock::now() - last_frame >= kStillFrameInterval;
      if (settle > 0) --settle;
    }
    if (x.lost()) return fail(x.failure("capture"));
    if (deliver) {
      auto frame = (*grabber)->grab();
      if (!frame && !x.lost()) {
        // The screen may have shrunk under the monitor's rectangle: go on
        // with the part that is left.
        auto clipped = clip_to_root(x, (*grabber)->rect());
        if (clipped && !(*clipped == (*grabber)->rect())) {
          auto smaller = X11FrameGrabber::create(x, *clipped, options_.transport);
          if (smaller) {
            grabber = std::move(smaller);
            (*grabber)->refresh_cursor();
            frame = (*grabber)->grab();
          }
        }
      }
      if (!frame) return fail(frame.take_error());
      (*grabber)->draw_cursor();
      last_frame = Clock::now();
      Status answer = handler.on_frame_arrived(*frame, control);
      if (!answer) return answer;
      if (control.stopped) return {};
    }
    next += period;
    const auto now = Clock::now();
    if (next < now) next = now;  // late: start the schedule again from now
    std::this_thread::sleep_until(next);
  }
}

}  // namespace vostrel
