// gtest before the X11 headers: Xlib defines None as a macro.
#include <gtest/gtest.h>

#include "platform/linux/x11/x11_headers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/diagnostics.h"
#include "integration/private_xvfb.h"
#include "platform/display_list.h"
#include "platform/linux/x11/displays_x11.h"
#include "platform/linux/x11/screen_capture_x11.h"
#include "recorder/capture_start.h"
#include "recorder/monitor_queries.h"

namespace vostrel {
namespace {

using testing::PrivateXvfb;

struct Rgb {
  uint8_t r, g, b;
};

// A plain client of the test's server that draws on the root window, moves
// the pointer and changes the screen's size.
class DrawingClient {
 public:
  explicit DrawingClient(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~DrawingClient() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  void fill(int x, int y, unsigned w, unsigned h, Rgb c) {
    ::Window root = DefaultRootWindow(display_);
    GC gc = XCreateGC(display_, root, 0, nullptr);
    XSetForeground(display_, gc, (unsigned long){c.r} << 16 | c.g << 8 | c.b);
    XFillRectangle(display_, root, gc, x, y, w, h);
    XFreeGC(display_, gc);
    XSync(display_, False);
  }
  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XSync(display_, False);
  }
  // The cursor as XFixes reports it: premultiplied ARGB words and its
  // top-left corner on the root window.
  struct Cursor {
    uint32_t width = 0, height = 0;
    int left = 0, top = 0;
    std::vector<uint32_t> argb;
  };
  Cursor cursor() {
    Cursor out;
    XFixesCursorImage* image = XFixesGetCursorImage(display_);
    if (!image) return out;
    out.width = image->width;
    out.height = image->height;
    out.left = image->x - image->xhot;
    out.top = image->y - image->yhot;
    for (size_t i = 0; i < size_t{image->width} * image->height; ++i) {
      out.argb.push_back(static_cast<uint32_t>(image->pixels[i]));
    }
    XFree(image);
    return out;
  }
  // Screen size changes go over RandR as xrandr makes them, under a server
  // grab so that other clients see one change: the output's CRTC off, the
  // screen resized, the CRTC on again with the mode of the new size (made
  // and added to the output when it has none).
  //
  // The output shows a mode of `width` × `height` on a screen of that size.
  bool set_mode(uint32_t width, uint32_t height) { return change(width, height, width, height, 0, 0); }
  // The output shows a mode of `width` × `height` at `x`,`y` of a screen
  // of `screen_width` × `screen_height`.
  bool place_mode(uint32_t screen_width, uint32_t screen_height, uint32_t width, uint32_t height, int x,
                  int y) {
    return change(screen_width, screen_height, width, height, x, y);
  }
  // The output is switched off (its monitor is gone) and the screen resized.
  bool switch_off(uint32_t width, uint32_t height) { return change(width, height, 0, 0, 0, 0); }

 private:
  RRMode mode_of(XRRScreenResources* resources, RROutput output, uint32_t width, uint32_t height) {
    XRROutputInfo* info = XRRGetOutputInfo(display_, resources, output);
    RRMode found = None;
    for (int i = 0; info && i < info->nmode && found == None; ++i)
      for (int j = 0; j < resources->nmode; ++j)
        if (resources->modes[j].id == info->modes[i] && resources->modes[j].width == width &&
            resources->modes[j].height == height)
          found = resources->modes[j].id;
    if (info) XRRFreeOutputInfo(info);
    if (found != None) return found;
    std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
    XRRModeInfo* mode = XRRAllocModeInfo(name.c_str(), static_cast<int>(name.size()));
    mode->width = width;
    mode->height = height;
    mode->hSyncStart = width + 16;
    mode->hSyncEnd = width + 32;
    mode->hTotal = width + 48;
    mode->vSyncStart = height + 3;
    mode->vSyncEnd = height + 6;
    mode->vTotal = height + 10;
    mode->dotClock = static_cast<unsigned long>(mode->hTotal) * mode->vTotal * 60;
    found = XRRCreateMode(display_, DefaultRootWindow(display_), mode);
    XRRFreeModeInfo(mode);
    XRRAddOutputMode(display_, output, found);
    return found;
  }

  // A mode of 0 × 0 switches the output off.
  bool change(uint32_t width, uint32_t height, uint32_t mode_width, uint32_t mode_height, int x, int y) {
    const bool on = mode_width > 0;
    ::Window root = DefaultRootWindow(display_);
    XRRScreenResources* resources = XRRGetScreenResources(display_, root);
    if (!resources || resources->noutput < 1 || resources->ncrtc < 1) {
      if (resources) XRRFreeScreenResources(resources);
      return false;
    }
    RROutput output = resources->outputs[0];
    RRCrtc crtc = resources->crtcs[0];
    RRMode mode = on ? mode_of(resources, output, mode_width, mode_height) : None;
    XGrabServer(display_);
    XRRSetCrtcConfig(display_, resources, crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    XRRSetScreenSize(display_, root, static_cast<int>(width), static_cast<int>(height),
                     static_cast<int>(width * 254 / 960), static_cast<int>(height * 254 / 960));
    if (on) XRRSetCrtcConfig(display_, resources, crtc, CurrentTime, x, y, mode, RR_Rotate_0, &output, 1);
    XUngrabServer(display_);
    XSync(display_, False);
    XRRFreeScreenResources(resources);
    return true;
  }

  ::Display* display_;
};

// Keeps copies of the frames it is given; stops when `done` says so or
// after `max_frames`.
class CollectingHandler final : public CaptureFrameHandler {
 public:
  std::function<bool(const std::vector<FrameView>& frames)> done = [](const auto& frames) {
    return !frames.empty();
  };
  std::function<void(int frame_number)> on_frame;
  int max_frames = 300;
  bool closed = false;

  Status on_frame_arrived(const FrameView& frame, CaptureControl& control) override {
    copies_.emplace_back(frame.bgra, frame.bgra + frame.stride * frame.height);
    views_.push_back(FrameView{frame.width, frame.height, frame.stride, copies_.back().data()});
    if (on_frame) on_frame(static_cast<int>(views_.size()));
    if (done(views_) || static_cast<int>(views_.size()) >= max_frames) control.stop();
    return {};
  }
  void on_closed() override { closed = true; }

  const std::vector<FrameView>& frames() const { return views_; }

 private:
  std::vector<std::vector<uint8_t>> copies_;
  std::vector<FrameView> views_;
};

Rgb pixel_at(const FrameView& frame, uint32_t x, uint32_t y) {
  const uint8_t* p = frame.bgra + y * frame.stride + x * 4;
  return Rgb{p[2], p[1], p[0]};
}

bool same(Rgb a, Rgb b) {
  return a.r == b.r && a.g == b.g && a.b == b.b;
}

std::string text(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// Every pixel of the rectangle has colour `c`.
::testing::AssertionResult area_is(const FrameView& frame, int x, int y, int w, int h, Rgb c) {
  for (int yy = y; yy < y + h; ++yy)
    for (int xx = x; xx < x + w; ++xx)
      if (!same(pixel_at(frame, xx, yy), c)) {
        return ::testing::AssertionFailure() << "pixel " << xx << "," << yy << " is "
                                             << text(pixel_at(frame, xx, yy)) << ", expected " << text(c);
      }
  return ::testing::AssertionSuccess();
}

constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 200, 0};

struct ScreenSize {
  uint32_t width, height;
};
void PrintTo(const ScreenSize& s, std::ostream* os) {
  *os << s.width << "x" << s.height;
}

class X11DisplaysOfAScreen : public ::testing::TestWithParam<ScreenSize> {};

TEST_P(X11DisplaysOfAScreen, EnumeratesOneDisplayOfTheScreensSizeWithAStableId) {
  const auto [width, height] = GetParam();
  PrivateXvfb server(width, height);
  ASSERT_TRUE(server.running());
  X11Displays displays(server.name());

  auto first = displays.enumerate();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->size(), 1u);
  const Display& d = first->front();
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.y, 0);
  EXPECT_EQ(d.width, width);
  EXPECT_EQ(d.height, height);
  EXPECT_TRUE(d.is_primary);
  EXPECT_FALSE(d.name.empty());
  EXPECT_EQ(d.id, fnv1a_32(d.name));
  auto again = displays.enumerate();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->front().id, d.id);

  auto shot = displays.screenshot(d);
  ASSERT_TRUE(shot.ok()) << shot.error();
  EXPECT_EQ(shot->width, width);
  EXPECT_EQ(shot->height, height);
  EXPECT_EQ(shot->bgra.size(), size_t{width} * height * 4);

  auto monitors = get_monitors(displays);
  ASSERT_TRUE(monitors.ok());
  EXPECT_EQ((*monitors)[0]["name"], "Display " + std::to_string(d.id) + " (" + std::to_string(width) + "x" +
                                        std::to_string(height) + ")");
}

INSTANTIATE_TEST_SUITE_P(Sizes, X11DisplaysOfAScreen,
                         ::testing::Values(ScreenSize{1920, 1080}, ScreenSize{1023, 577}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST(X11Displays, AnswersAnErrorTextWhenTheServerIsMissing) {
  PrivateXvfb server(64, 64);
  ASSERT_TRUE(server.running());
  const std::string name = server.name();
  server.kill();
  auto listed = X11Displays(name).enumerate();
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error().find(name), std::string::npos) << listed.error();
}

TEST(X11Displays, ScreenshotShowsWhatAClientDrew) {
  PrivateXvfb server(1023, 577);
  ASSERT_TRUE(server.running());
  DrawingClient client(server.name());
  ASSERT_TRUE(client.ok());
  client.fill(0, 0, 1023, 577, kBlue);
  client.fill(1000, 500, 23, 77, kRed);
  X11Displays displays(server.name());
  auto listed = displays.enumerate();
  ASSERT_TRUE(listed.ok());
  auto shot = displays.screenshot(listed->front());
  ASSERT_TRUE(shot.ok()) << shot.error();
  FrameView view{shot->width, shot->height, size_t{shot->width} * 4, shot->bgra.data()};
  EXPECT_TRUE(area_is(view, 1000, 500, 23, 77, kRed));
  EXPECT_TRUE(area_is(view, 0, 0, 1000, 500, kBlue));
}

struct CaptureCase {
  const char* name;
  ScreenSize size;
  GrabTransport transport;
  bool skip_unchanged;
};
void PrintTo(const CaptureCase& c, std::ostream* os) {
  *os << c.name;
}

class X11Capture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(X11Capture, FramesShowTheDrawnRectangleAndTheCursor) {
  const CaptureCase& c = GetParam();
  PrivateXvfb server(c.size.width, c.size.height);
  ASSERT_TRUE(server.running());
  DrawingClient client(server.name());
  ASSERT_TRUE(client.ok());
  const int w = static_cast<int>(c.size.width), h = static_cast<int>(c.size.height);
  client.fill(0, 0, w, h, kBlue);
  client.fill(w - 120, 10, 100, 60, kRed);
  client.move_pointer(w / 2, h / 2);
  DrawingClient::Cursor cursor = client.cursor();
  ASSERT_GT(cursor.width * cursor.height, 0u) << "the server shows no cursor";

  X11ScreenCapture capture(X11CaptureOptions{server.name(), c.transport, c.skip_unchanged});
  auto handles = capture.enumerate_monitor_handles();
  ASSERT_TRUE(handles.ok());
  ASSERT_EQ(handles->size(), 1u);
  CollectingHandler handler;
  Status ended = capture.capture(handles->front(), 30, handler);
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_TRUE(handler.closed);
  ASSERT_EQ(handler.frames().size(), 1u);
  const FrameView& frame = handler.frames().front();
  ASSERT_EQ(frame.width, c.size.width);
  ASSERT_EQ(frame.height, c.size.height);
  EXPECT_TRUE(area_is(frame, w - 120, 10, 100, 60, kRed));
  EXPECT_TRUE(area_is(frame, 0, 0, w - 120, 10, kBlue));

  int opaque = 0;
  for (uint32_t y = 0; y < cursor.height; ++y)
    for (uint32_t x = 0; x < cursor.width; ++x) {
      const uint32_t s = cursor.argb[y * cursor.width + x];
      const Rgb seen = pixel_at(frame, cursor.left + x, cursor.top + y);
      if (s >> 24 == 0xFF) {
        ++opaque;
        const Rgb drawn{uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)};
        ASSERT_TRUE(same(seen, drawn)) << "cursor pixel " << x << "," << y << " is " << text(seen);
      } else if (s == 0) {
        ASSERT_TRUE(same(seen, kBlue)) << "pixel " << x << "," << y << " around the cursor is " << text(seen);
      }
    }
  EXPECT_GT(opaque, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, X11Capture,
    ::testing::Values(CaptureCase{"SharedMemory1080p", {1920, 1080}, GrabTransport::shared_memory, true},
                      CaptureCase{"SharedMemoryOddSize", {1023, 577}, GrabTransport::shared_memory, false},
                      CaptureCase{"PlainOddSize", {1023, 577}, GrabTransport::plain, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(X11Capture, DeliversADrawingMadeWhileItRuns) {
  PrivateXvfb server(640, 480);
  ASSERT_TRUE(server.running());
  DrawingClient client(server.name());
  ASSERT_TRUE(client.ok());
  client.fill(0, 0, 640, 480, kBlue);
  client.move_pointer(600, 450);

  X11ScreenCapture capture(X11CaptureOptions{server.name(), GrabTransport::shared_memory, true});
  CollectingHandler handler;
  // Drawn after a few frames, when the still screen delivers only now and then.
  handler.on_frame = [&](int n) {
    if (n == 5) client.fill(10, 10, 50, 40, kGreen);
  };
  handler.done = [](const std::vector<FrameView>& frames) {
    return frames.size() > 5 && area_is(frames.back(), 10, 10, 50, 40, kGreen);
  };
  handler.max_frames = 100;
  ASSERT_TRUE(capture.capture(MonitorHandle{0, 0, 640, 480}, 60, handler).ok());
  EXPECT_TRUE(area_is(handler.frames().back(), 10, 10, 50, 40, kGreen));
}

// Stops as the recording's handler does: a stop raised between frames is
// seen at the next tick through stop_requested; one seen only in a frame
// call means the capture went on until the screen delivered again.
class StopRaisedBetweenFrames final : public CaptureFrameHandler {
 public:
  Status on_frame_arrived(const FrameView&, CaptureControl& control) override {
    if (stop_) {
      ++frames_after_stop;
      control.stop();
      return {};
    }
    if (++frames == kStopAfter) stop_ = true;
    return {};
  }
  void on_closed() override {}
  bool stop_requested() const override { return stop_; }

  static constexpr int kStopAfter = 6;  // past the settling frames: the screen is still
  int frames = 0;
  int frames_after_stop = 0;

 private:
  bool stop_ = false;
};

TEST(X11Capture, AStopOnAStillScreenEndsTheCaptureWithoutWaitingForAnotherFrame) {
  PrivateXvfb server(320, 240);
  ASSERT_TRUE(server.running());
  X11ScreenCapture capture(X11CaptureOptions{server.name(), GrabTransport::shared_memory, true});
  StopRaisedBetweenFrames handler;
  ASSERT_TRUE(capture.capture(MonitorHandle{0, 0, 320, 240}, 30, handler).ok());
  EXPECT_EQ(handler.frames, StopRaisedBetweenFrames::kStopAfter);
  EXPECT_EQ(handler.frames_after_stop, 0);
}

// Reads the number draw_on_the_grabs put in the top-left square of each frame.
class NumberReadingHandler final : public CaptureFrameHandler {
 public:
  explicit NumberReadingHandler(int frames) : frames_(frames) {}

  Status on_frame_arrived(const FrameView& frame, CaptureControl& control) override {
    const Rgb c = pixel_at(frame, 4, 4);
    numbers.push_back(c.b == 128 ? c.r | c.g << 8 : -1);
    // The schedule's phase: the earliest of the second and third frames'
    // arrivals (the first grab is slower), taken back to the first grab.
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const int64_t back = (static_cast<int64_t>(numbers.size()) - 1) * kPeriod.count();
    if (numbers.size() == 2) second_ = now - back;
    if (numbers.size() == 3) first_grab.store(std::min(second_, now - back));
    if (static_cast<int>(numbers.size()) >= frames_) control.stop();
    return {};
  }
  void on_closed() override {}

  std::vector<int> numbers;
  std::atomic<int64_t> first_grab{0};
  static constexpr std::chrono::nanoseconds kPeriod{1'000'000'000 / 60};

 private:
  int frames_;
  int64_t second_ = 0;
};

// Draws frame k at the capture's k-th grab instant (from the third on), one
// millisecond before it for even k and one after for odd k: a
// screen whose updates fall on the grabs themselves, each side a little
// early or late.
void draw_on_the_grabs(const std::string& display, const NumberReadingHandler& handler,
                       const std::atomic<bool>& done) {
  DrawingClient client(display);
  while (handler.first_grab.load() == 0 && !done.load()) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const std::chrono::steady_clock::time_point base{std::chrono::nanoseconds(handler.first_grab.load())};
  const auto period = NumberReadingHandler::kPeriod;
  for (int k = 3; !done.load(); ++k) {
    const auto side = std::chrono::milliseconds(k % 2 == 0 ? -1 : 1);
    std::this_thread::sleep_until(base + k * period + side);
    client.fill(0, 0, 32, 32, Rgb{static_cast<uint8_t>(k & 0xFF), static_cast<uint8_t>(k >> 8), 128});
  }
}

// Screen frames that no grab took, among the grabs from `from` on.
int missed_frames(const std::vector<int>& numbers, size_t from) {
  int missed = 0;
  for (size_t i = from + 1; i < numbers.size(); ++i) {
    if (numbers[i] > numbers[i - 1] + 1) missed += numbers[i] - numbers[i - 1] - 1;
  }
  return missed;
}

// With the screen's damage watched the grabs move between its updates;
// without it (the control) they stay on the schedule and lose about every
// other frame.
TEST(X11Capture, KeepsEveryFrameOfAScreenThatChangesAtTheFrameRateOnTheGrabsOwnInstants) {
  PrivateXvfb server(320, 240);
  ASSERT_TRUE(server.running());
  DrawingClient pointer(server.name());
  ASSERT_TRUE(pointer.ok());
  pointer.move_pointer(300, 220);
  constexpr int kFrames = 240;
  constexpr size_t kSettled = 90;  // a second and a half: the offset found and reached
  std::vector<int> missed;
  for (bool watch_damage : {false, true}) {
    X11ScreenCapture capture(X11CaptureOptions{server.name(), GrabTransport::shared_memory, watch_damage});
    NumberReadingHandler handler(kFrames);
    std::atomic<bool> done{false};
    std::thread drawer([&] { draw_on_the_grabs(server.name(), handler, done); });
    Status ended = capture.capture(MonitorHandle{0, 0, 320, 240}, 60, handler);
    done.store(true);
    drawer.join();
    ASSERT_TRUE(ended.ok()) << ended.error();
    ASSERT_EQ(handler.numbers.size(), static_cast<size_t>(kFrames));
    missed.push_back(missed_frames(handler.numbers, kSettled));
  }
  EXPECT_GE(missed[0], 15) << "the control lost few frames: the screen did not update on the grabs";
  EXPECT_LE(missed[1], 3) << "of " << kFrames - kSettled << " frames";
}

class ServerGone : public ::testing::TestWithParam<bool> {};

TEST_P(ServerGone, EndsTheCaptureWithAnErrorAndKeepsTheProcess) {
  PrivateXvfb server(320, 240);
  ASSERT_TRUE(server.running());
  X11ScreenCapture capture(X11CaptureOptions{server.name(), GrabTransport::shared_memory, GetParam()});
  CollectingHandler handler;
  handler.done = [](const auto&) { return false; };
  handler.on_frame = [&](int n) {
    if (n == 3) server.kill();
  };
  Status ended = capture.capture(MonitorHandle{0, 0, 320, 240}, 60, handler);
  ASSERT_FALSE(ended.ok());
  EXPECT_NE(ended.error().find("connection to the X server lost"), std::string::npos) << ended.error();
  EXPECT_TRUE(handler.closed);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerGone, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SkippingStillFrames" : "EveryTick"; });

// A toolkit's own hook for lost connections typically ends the process
// (GTK's does); it must never be called for the capture's connection.
std::atomic<int> toolkit_io_hook_calls{0};
int toolkit_io_hook(::Display*) {
  ++toolkit_io_hook_calls;
  return 0;
}

TEST(X11Capture, LostConnectionNeverReachesTheToolkitsHook) {
  XSetIOErrorHandler(toolkit_io_hook);
  PrivateXvfb server(320, 240);
  ASSERT_TRUE(server.running());
  X11ScreenCapture capture(X11CaptureOptions{server.name(), GrabTransport::shared_memory, true});
  CollectingHandler handler;
  handler.done = [](const auto&) { return false; };
  handler.on_frame = [&](int n) {
    if (n == 2) server.kill();
  };
  EXPECT_FALSE(capture.capture(MonitorHandle{0, 0, 320, 240}, 60, handler).ok());
  EXPECT_EQ(toolkit_io_hook_calls.load(), 0);
}

TEST(X11CaptureStart, FillsTheRingAndWritesOneLineWhenTheServerGoesAway) {
  PrivateXvfb server(320, 240);
  ASSERT_TRUE(server.running());
  {
    // Closed before the server goes: a plain Xlib client would exit with it.
    DrawingClient client(server.name());
    ASSERT_TRUE(client.ok());
    client.fill(0, 0, 320, 240, kRed);
    client.move_pointer(319, 239);
  }

  std::promise<std::string> line;
  set_diagnostics_sink([&, once = false](std::string_view text) mutable {
    if (!once) line.set_value(std::string(text));
    once = true;
  });
  auto ring = std::make_shared<TextureRing>(320, 240);
  auto [tx, rx] = make_bounded_queue<size_t>(FRAME_SLOT_CAPACITY);
  auto displays = std::make_shared<X11Displays>(server.name());
  auto capture = std::make_shared<X11ScreenCapture>(X11CaptureOptions{server.name()});
  CaptureStarter starter = bind_capture_starter(displays, capture);
  Result<std::thread> thread = starter(std::nullopt, 30, FrameHandlerFlags{tx, make_flag(), ring});
  ASSERT_TRUE(thread.ok());

  std::optional<size_t> index;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!index && std::chrono::steady_clock::now() < deadline) {
    index = rx.try_receive();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(index, 0u);
  FrameView slot{320, 240, 320 * 4, ring->slot(0).bgra.data()};
  EXPECT_TRUE(area_is(slot, 0, 0, 300, 200, kRed));

  server.kill();
  auto future = line.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get().rfind("Screen capture error: ", 0), 0u);
  thread->join();  // the capture has ended with the server
  set_diagnostics_sink({});
}

// A recording's capture of a 1920×1080 screen, through the frame handler
// into a ring of the start's size, while the screen changes under it. The
// desktop is painted again after every change, as a desktop does: blue,
// green at the top left, red at the bottom right (outside 1280×720).
class CaptureOfAChangingScreen : public ::testing::Test {
 protected:
  static constexpr uint32_t kWidth = 1920, kHeight = 1080;

  void SetUp() override {
    ASSERT_TRUE(server_.running());
    ASSERT_TRUE(client_.ok());
    set_diagnostics_sink([this](std::string_view text) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(text);
    });
    paint(kWidth, kHeight);
    client_.move_pointer(960, 20);
    auto displays = std::make_shared<X11Displays>(server_.name());
    auto capture = std::make_shared<X11ScreenCapture>(X11CaptureOptions{server_.name()});
    auto [tx, rx] = make_bounded_queue<size_t>(FRAME_SLOT_CAPACITY);
    rx_.emplace(std::move(rx));
    std::optional<uint32_t> monitor_id = monitor_to_record();
    Result<std::thread> thread =
        bind_capture_starter(displays, capture)(monitor_id, 30, FrameHandlerFlags{tx, stop_, ring_});
    ASSERT_TRUE(thread.ok());
    thread_ = std::move(*thread);
  }
  void TearDown() override {
    store_flag(stop_, true);
    if (thread_.joinable()) thread_.join();
    set_diagnostics_sink({});
  }

  // The display the capture is started on: the first one unless a test's
  // fixture makes others first.
  virtual std::optional<uint32_t> monitor_to_record() { return std::nullopt; }

  // Runs xrandr on the test's server, as a user or a desktop would: each
  // argument list one call ("--setmonitor NAME w/mmwxh/mmh+x+y OUTPUTS",
  // "--delmonitor NAME").
  bool xrandr(const std::vector<std::vector<std::string>>& calls) {
    for (const auto& args : calls) {
      std::string command = "xrandr -display " + server_.name();
      for (const std::string& a : args) command += " '" + a + "'";
      if (std::system(command.c_str()) != 0) return false;
    }
    return true;
  }

  void paint(uint32_t width, uint32_t height) {
    client_.fill(0, 0, width, height, kBlue);
    client_.fill(100, 100, 100, 100, kGreen);
    if (width >= 1800 && height >= 1000) client_.fill(1700, 900, 100, 100, kRed);
  }

  // The frame the writing loop would write now, once one that `wanted`
  // accepts has arrived, or after `bound` the last one that arrived.
  FrameView frame_when(const std::function<bool(const FrameView&)>& wanted,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto index = rx_->try_receive()) slot_ = *index;
      if (slot_ && wanted(current())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return current();
  }
  FrameView current() {
    const FrameBuffer& buffer = slot_ ? ring_->slot(*slot_) : ring_->blank();
    return FrameView{buffer.width, buffer.height, buffer.stride(), buffer.bgra.data()};
  }
  static bool whole_picture(const FrameView& f) {
    return same(pixel_at(f, 1750, 950), kRed) && same(pixel_at(f, 150, 150), kGreen);
  }
  static bool top_left_only(const FrameView& f) {
    return same(pixel_at(f, 150, 150), kGreen) && same(pixel_at(f, 1279, 719), kBlue) &&
           same(pixel_at(f, 1280, 719), Rgb{0, 0, 0}) && same(pixel_at(f, 1279, 720), Rgb{0, 0, 0}) &&
           same(pixel_at(f, 1750, 950), Rgb{0, 0, 0});
  }
  static ::testing::AssertionResult shows_whole_picture(const FrameView& f) {
    if (whole_picture(f) && area_is(f, 1700, 900, 100, 100, kRed) && area_is(f, 0, 1000, 1700, 80, kBlue))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "at 1750,950 " << text(pixel_at(f, 1750, 950)) << ", at 1500,300 "
           << text(pixel_at(f, 1500, 300)) << ", at 150,150 " << text(pixel_at(f, 150, 150));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  // Waits (a bound against a hung capture, no measure) for the line.
  bool line_came(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto seen = lines();
      if (std::find(seen.begin(), seen.end(), line) != seen.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  PrivateXvfb server_{kWidth, kHeight};
  DrawingClient client_{server_.name()};
  std::shared_ptr<TextureRing> ring_ = std::make_shared<TextureRing>(kWidth, kHeight);
  SharedFlag stop_ = make_flag();
  std::optional<FrameSlotReceiver> rx_;
  std::optional<size_t> slot_;
  std::thread thread_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(CaptureOfAChangingScreen, FollowsAResizeAndBackWithTheWholeScreenAgain) {
  EXPECT_TRUE(shows_whole_picture(frame_when(whole_picture))) << "before";

  ASSERT_TRUE(client_.set_mode(1280, 720));
  paint(1280, 720);
  const FrameView during = frame_when(top_left_only);
  EXPECT_TRUE(top_left_only(during)) << "during: at 1500,300 " << text(pixel_at(during, 1500, 300));
  EXPECT_TRUE(area_is(during, 0, 0, 100, 720, kBlue));
  EXPECT_TRUE(area_is(during, 1280, 0, 640, 1080, Rgb{0, 0, 0}));
  EXPECT_TRUE(area_is(during, 0, 720, 1920, 360, Rgb{0, 0, 0}));

  ASSERT_TRUE(client_.set_mode(kWidth, kHeight));
  paint(kWidth, kHeight);
  EXPECT_TRUE(shows_whole_picture(frame_when(whole_picture))) << "after";

  EXPECT_EQ(lines(), (std::vector<std::string>{"Capture: monitor changed to 1280x720+0+0",
                                               "Capture: monitor changed to 1920x1080+0+0"}));
}

TEST_F(CaptureOfAChangingScreen, FollowsAMonitorThatMovesOnTheScreen) {
  EXPECT_TRUE(shows_whole_picture(frame_when(whole_picture))) << "before";

  // The monitor becomes the bottom-right 1280×720 of the same screen, which
  // still shows the whole desktop: red at 1700,900 is now at 1060,540.
  ASSERT_TRUE(client_.place_mode(kWidth, kHeight, 1280, 720, 640, 360));
  paint(kWidth, kHeight);
  client_.move_pointer(1900, 1070);  // the server keeps the pointer on the monitor: out of the way
  auto moved = [](const FrameView& f) {
    return same(pixel_at(f, 1100, 580), kRed) && same(pixel_at(f, 1300, 100), Rgb{0, 0, 0});
  };
  const FrameView during = frame_when(moved);
  EXPECT_TRUE(moved(during)) << "during: at 1100,580 " << text(pixel_at(during, 1100, 580));
  EXPECT_TRUE(area_is(during, 1060, 540, 100, 100, kRed));
  EXPECT_TRUE(area_is(during, 0, 0, 1060, 540, kBlue));

  ASSERT_TRUE(client_.set_mode(kWidth, kHeight));
  paint(kWidth, kHeight);
  EXPECT_TRUE(shows_whole_picture(frame_when(whole_picture))) << "after";

  EXPECT_EQ(lines(), (std::vector<std::string>{"Capture: monitor changed to 1280x720+640+360",
                                               "Capture: monitor changed to 1920x1080+0+0"}));
}

TEST_F(CaptureOfAChangingScreen, KeepsTheLastPictureWhileTheMonitorIsGone) {
  EXPECT_TRUE(shows_whole_picture(frame_when(whole_picture))) << "before";

  ASSERT_TRUE(client_.switch_off(1280, 720));
  paint(1280, 720);
  // Whatever the capture could still see of the smaller screen, the
  // picture stays the last one of the monitor.
  EXPECT_TRUE(shows_whole_picture(
      frame_when([](const FrameView&) { return false; }, std::chrono::milliseconds(1500))))
      << "while gone";

  ASSERT_TRUE(client_.set_mode(kWidth, kHeight));
  paint(kWidth, kHeight);
  client_.fill(300, 300, 50, 50, kRed);  // a change only the returned monitor shows
  const FrameView after = frame_when([](const FrameView& f) { return same(pixel_at(f, 320, 320), kRed); });
  EXPECT_TRUE(same(pixel_at(after, 320, 320), kRed)) << "after: the capture did not come back";
  EXPECT_TRUE(shows_whole_picture(after)) << "after";

  EXPECT_EQ(lines(), (std::vector<std::string>{"Capture: monitor gone, keeping the last picture",
                                               "Capture: monitor changed to 1920x1080+0+0"}));
}

// Monitors made with xrandr over the screen's one output, as a split or
// joined desktop or a dock makes them. Each change comes with a mark drawn
// after it, which only a capture that still follows the monitor shows.
TEST_F(CaptureOfAChangingScreen, FollowsTheMonitorReplacedByAnotherOfTheSameArea) {
  EXPECT_TRUE(shows_whole_picture(frame_when(whole_picture))) << "before";

  ASSERT_TRUE(xrandr({{"--setmonitor", "BIG", "1920/508x1080/286+0+0", "screen"}}));
  client_.fill(300, 300, 50, 50, kRed);
  const FrameView during = frame_when([](const FrameView& f) { return same(pixel_at(f, 320, 320), kRed); });
  EXPECT_TRUE(same(pixel_at(during, 320, 320), kRed)) << "while BIG stands for it, the picture stood still";
  EXPECT_TRUE(shows_whole_picture(during));

  ASSERT_TRUE(xrandr({{"--delmonitor", "BIG"}}));
  client_.fill(300, 300, 50, 50, kGreen);
  const FrameView after = frame_when([](const FrameView& f) { return same(pixel_at(f, 320, 320), kGreen); });
  EXPECT_TRUE(same(pixel_at(after, 320, 320), kGreen)) << "after BIG went, the picture stood still";
  EXPECT_TRUE(shows_whole_picture(after));

  EXPECT_EQ(lines(), std::vector<std::string>{}) << "the same area: nothing to say";
}

TEST_F(CaptureOfAChangingScreen, FollowsTheLeftHalfOfASplitAndTheWholeAfterTheJoin) {
  EXPECT_TRUE(shows_whole_picture(frame_when(whole_picture))) << "before";

  // Two halves cover as much of the old monitor: the one at its origin is followed.
  ASSERT_TRUE(xrandr({{"--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"},
                      {"--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"}}));
  client_.fill(300, 300, 50, 50, kRed);
  auto left_half = [](const FrameView& f) {
    return same(pixel_at(f, 320, 320), kRed) && same(pixel_at(f, 1750, 950), Rgb{0, 0, 0});
  };
  const FrameView split = frame_when(left_half);
  EXPECT_TRUE(left_half(split)) << "split: at 320,320 " << text(pixel_at(split, 320, 320)) << ", at 1750,950 "
                                << text(pixel_at(split, 1750, 950));
  EXPECT_TRUE(area_is(split, 0, 0, 100, 1080, kBlue));
  EXPECT_TRUE(area_is(split, 960, 0, 960, 1080, Rgb{0, 0, 0}));

  ASSERT_TRUE(xrandr({{"--delmonitor", "RIGHT"}, {"--delmonitor", "LEFT"}}));
  client_.fill(300, 300, 50, 50, kGreen);
  const FrameView joined =
      frame_when([](const FrameView& f) { return whole_picture(f) && same(pixel_at(f, 320, 320), kGreen); });
  EXPECT_TRUE(same(pixel_at(joined, 320, 320), kGreen));
  EXPECT_TRUE(shows_whole_picture(joined)) << "joined";

  EXPECT_EQ(lines(), (std::vector<std::string>{"Capture: monitor changed to 960x1080+0+0",
                                               "Capture: monitor changed to 1920x1080+0+0"}));
}

// The right half of a split screen is recorded.
class CaptureOfTheRightHalf : public CaptureOfAChangingScreen {
 protected:
  std::optional<uint32_t> monitor_to_record() override {
    if (!xrandr({{"--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"},
                 {"--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"}})) {
      ADD_FAILURE() << "xrandr";
    }
    return display_id_from_name("RIGHT");
  }
  // The right half, as the capture delivers it: 960 wide at the frame's left.
  static bool shows_right_half(const FrameView& f, Rgb mark) {
    return same(pixel_at(f, 790, 950), kRed) && same(pixel_at(f, 100, 100), mark) &&
           same(pixel_at(f, 1000, 500), Rgb{0, 0, 0});
  }
  void mark(Rgb c) { client_.fill(1000, 50, 100, 100, c); }
};

TEST_F(CaptureOfTheRightHalf, FollowsItIntoTheJoinedScreen) {
  mark(kGreen);
  EXPECT_TRUE(
      shows_right_half(frame_when([](const FrameView& f) { return shows_right_half(f, kGreen); }), kGreen))
      << "before";

  // The screen's own monitor, back over both halves, covers all of it.
  ASSERT_TRUE(xrandr({{"--delmonitor", "LEFT"}, {"--delmonitor", "RIGHT"}}));
  paint(kWidth, kHeight);
  EXPECT_TRUE(shows_whole_picture(frame_when(whole_picture))) << "joined";

  EXPECT_EQ(lines(), (std::vector<std::string>{"Capture: monitor changed to 1920x1080+0+0"}));
}

TEST_F(CaptureOfTheRightHalf, KeepsTheLastPictureWhileNothingCoversItAndComesBackWithTheNextMonitorThere) {
  mark(kGreen);
  EXPECT_TRUE(
      shows_right_half(frame_when([](const FrameView& f) { return shows_right_half(f, kGreen); }), kGreen))
      << "before";

  ASSERT_TRUE(xrandr({{"--delmonitor", "RIGHT"}}));
  // Drawn once the capture has seen it go: a grab before would show it.
  ASSERT_TRUE(line_came("Capture: monitor gone, keeping the last picture"));
  mark(kRed);
  EXPECT_TRUE(shows_right_half(
      frame_when([](const FrameView&) { return false; }, std::chrono::milliseconds(1500)), kGreen))
      << "while gone: the last picture";

  // Another monitor over the same area, under another name.
  ASSERT_TRUE(xrandr({{"--setmonitor", "DOCK", "960/254x1080/286+960+0", "none"}}));
  const FrameView back = frame_when([](const FrameView& f) { return shows_right_half(f, kRed); });
  EXPECT_TRUE(shows_right_half(back, kRed)) << "back: at 100,100 " << text(pixel_at(back, 100, 100));

  EXPECT_EQ(lines(), (std::vector<std::string>{"Capture: monitor gone, keeping the last picture",
                                               "Capture: monitor changed to 960x1080+960+0"}));
}

}  // namespace
}  // namespace vostrel
