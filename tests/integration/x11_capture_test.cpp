// gtest before the X11 headers: Xlib defines None as a macro.
#include <gtest/gtest.h>

#include "platform/linux/x11/x11_headers.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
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

// A plain client of the test's server that draws on the root window and
// moves the pointer.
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

 private:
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

}  // namespace
}  // namespace vostrel
