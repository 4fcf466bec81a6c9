/*
 * Tests start_capture and bind_capture_starter with scripted displays and a scripted screen
 * capture, covering which monitor handle gets chosen, set-up failures, and what the capture thread
 * does. The start helper puts a TextureRing(4, 2) and a bounded frame-slot queue into
 * FrameHandlerFlags and always starts at 30 fps. Started holds the result until the test ends,
 * then raises the shared stop flag and joins the thread. DiagnosticsCapture puts diagnostic lines
 * into memory so a test can check what the thread reported. Cases that pass a stop flag that is
 * already set make the thread end after its first frame.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/diagnostics.h"
#include "fakes/capture_fakes.h"
#include "recorder/capture_start.h"

namespace vostrel {
namespace {

using testing::ScriptedCaptureDisplays;
using testing::ScriptedScreenCapture;

// Every display is 1920x1080, and its name follows from its id, so id 7 gives "output-7". Only the
// id and the primary flag differ between cases.
Display display(uint32_t id, bool primary = false) {
  Display d;
  d.id = id;
  d.name = "output-" + std::to_string(id);
  d.width = 1920;
  d.height = 1080;
  d.is_primary = primary;
  return d;
}

// Handle n sits at x = n * 1000, so handle(0), handle(1) and handle(2) all differ and an expected
// index can be compared by value.
MonitorHandle handle(int n) {
  return MonitorHandle{n * 1000, 0, 1920, 1080};
}

// Collects diagnostic lines for one test and puts stderr back afterwards.
class DiagnosticsCapture {
 public:
  // The sink can be called from the capture thread, so the line list and the promise are only
  // touched under mutex_. promised_ makes set_value run once, because a second set_value on a
  // std::promise throws.
  DiagnosticsCapture() {
    set_diagnostics_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      if (!promised_) {
        promised_ = true;
        first_.set_value(std::string(line));
      }
    });
  }
  // The sink lambda captures this, so it is replaced in the destructor body, which runs before
  // mutex_, lines_ and first_ are destroyed.
  ~DiagnosticsCapture() { set_diagnostics_sink({}); }
  // Blocks until the first line has been written. get_future may be called only once per promise,
  // so this works for one call per DiagnosticsCapture.
  std::string wait_first_line() { return first_.get_future().get(); }
  // Returns a copy taken under the lock, so the caller can read it while the capture thread keeps
  // writing.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::promise<std::string> first_;
  // Set under mutex_ once the first line has gone into first_.
  bool promised_ = false;
};

// The started capture; the thread is stopped and joined at the end of the test.
struct Started {
  // Holds the capture thread on success, or the set-up's error text.
  Result<std::thread> status;
  FrameSlotReceiver rx;
  std::shared_ptr<TextureRing> ring;
  SharedFlag stop;

  // Setting stop first lets a running capture thread see the flag at its next frame, so the join
  // can return. Destroying a std::thread that is still joinable calls std::terminate, so the join
  // must happen here when set-up succeeded.
  ~Started() {
    store_flag(stop, true);
    if (status.ok() && status->joinable()) status->join();
  }
};

// The same stop flag goes into FrameHandlerFlags and into Started, so the destructor's store
// reaches the thread. The ring is shared so a test can read slot 0 after the capture ends.
Started start(ScriptedCaptureDisplays& displays, std::shared_ptr<ScriptedScreenCapture> capture,
              std::optional<uint32_t> monitor_id, SharedFlag stop = make_flag()) {
  auto ring = std::make_shared<TextureRing>(4, 2);
  auto [tx, rx] = make_bounded_queue<size_t>(FRAME_SLOT_CAPACITY);
  return Started{start_capture(displays, capture, monitor_id, 30, FrameHandlerFlags{tx, stop, ring}),
                 std::move(rx), ring, stop};
}

// handles is the number of scripted handles, made as handle(0) to handle(handles - 1).
// expected_handle is the n of the handle(n) the capture must receive.
struct ChoiceCase {
  const char* name;
  std::vector<Display> displays;
  std::optional<uint32_t> monitor_id;
  int handles;
  int expected_handle;
};
// Makes gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << c.name;
}

class MonitorChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(MonitorChoice, CapturesTheHandleAtTheChosenDisplaysPosition) {
  const ChoiceCase& c = GetParam();
  ScriptedCaptureDisplays displays;
  displays.displays = c.displays;
  auto capture = std::make_shared<ScriptedScreenCapture>();
  for (int i = 0; i < c.handles; ++i) capture->handles.push_back(handle(i));
  // The flag is already set, so the thread ends after the first frame, and wait_finished returns
  // the recorded monitor and fps.
  SharedFlag stop = make_flag(true);

  Started started = start(displays, capture, c.monitor_id, stop);
  ASSERT_TRUE(started.status.ok()) << started.status.error();
  auto record = capture->wait_finished();
  EXPECT_EQ(record.monitor, handle(c.expected_handle));
  EXPECT_EQ(record.fps, 30u);
}

// The handle index follows the chosen display's position in the display list, not its id. For
// example, id 9 at position 2 gives handle(2). An id with no match, or a position past the end of
// the handle list, falls back to handle(0) even when another display is primary. A repeated id
// takes its first position, 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorChoice,
    ::testing::Values(
        ChoiceCase{"NoIdTakesTheFirst", {display(7), display(8)}, std::nullopt, 2, 0},
        ChoiceCase{"MatchingIdTakesItsPosition", {display(7), display(8), display(9)}, 9u, 3, 2},
        ChoiceCase{"UnmatchedIdTakesTheFirstNotThePrimary", {display(7), display(8, true)}, 5u, 2, 0},
        ChoiceCase{"RepeatedIdTakesTheFirstMatch", {display(7), display(8), display(8)}, 8u, 3, 1},
        ChoiceCase{"ShorterHandleListTakesTheFirstHandle", {display(7), display(8), display(9)}, 9u, 2, 0},
        ChoiceCase{"EmptyDisplayListTakesTheFirstHandle", {}, 4u, 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// display_error and handle_error make one of the two enumerations fail. expected is the full error
// text returned by set-up, prefixed by the step that failed.
struct FailureCase {
  const char* name;
  std::optional<std::string> display_error;
  std::optional<PlatformError> handle_error;
  int handles;
  std::string expected;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class CaptureSetUpFailure : public ::testing::TestWithParam<FailureCase> {};

// Because status holds an error, Started's destructor has no thread to join.
TEST_P(CaptureSetUpFailure, AnswersTheStepsTextAndStartsNoCapture) {
  const FailureCase& c = GetParam();
  ScriptedCaptureDisplays displays;
  displays.displays = {display(1)};
  displays.enumerate_error = c.display_error;
  auto capture = std::make_shared<ScriptedScreenCapture>();
  capture->enumerate_error = c.handle_error;
  for (int i = 0; i < c.handles; ++i) capture->handles.push_back(handle(i));

  Started started = start(displays, capture, std::nullopt);
  ASSERT_FALSE(started.status.ok());
  EXPECT_EQ(started.status.error(), c.expected);
  EXPECT_EQ(capture.use_count(), 1) << "a capture thread holds the capture";
}

// The cases show the two step prefixes, "Screen enum: " and "WGC Monitor enum: ". An empty handle
// list with no enumeration error is an error of its own, "no monitor found".
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureSetUpFailure,
    ::testing::Values(
        FailureCase{"DisplayEnumeration", "Can't open display", std::nullopt, 1,
                    "Screen enum: Can't open display"},
        FailureCase{"HandleEnumeration", std::nullopt, PlatformError(0x80004005, "RandR missing"), 1,
                    "WGC Monitor enum: A Windows API call failed: RandR missing (0x80004005)"},
        FailureCase{"NoHandleAtAll", std::nullopt, std::nullopt, 0, "WGC Monitor enum: no monitor found"}),
    [](const auto& info) { return std::string(info.param.name); });

// With stop set before start, the capture delivers one frame and the thread ends there, sending
// nothing on the queue and writing no diagnostic line.
TEST(CaptureThread, EndsAtTheFirstFrameAfterTheStopFlagWithoutALine) {
  DiagnosticsCapture diagnostics;
  ScriptedCaptureDisplays displays;
  displays.displays = {display(1)};
  auto capture = std::make_shared<ScriptedScreenCapture>();
  capture->handles = {handle(0)};
  Started started = start(displays, capture, std::nullopt, make_flag(true));
  ASSERT_TRUE(started.status.ok());
  EXPECT_EQ(capture->wait_finished().frames_delivered, 1);
  EXPECT_EQ(started.rx.try_receive(), std::nullopt);
  EXPECT_TRUE(diagnostics.lines().empty());
}

// One frame comes in: slot 0 of the ring is filled with bytes of value 1 (4 * 2 * 4 = 32 of them),
// and slot index 0 is sent on the queue.
TEST(CaptureThread, FillsTheRingWithTheCapturedFrames) {
  ScriptedCaptureDisplays displays;
  displays.displays = {display(1)};
  auto capture = std::make_shared<ScriptedScreenCapture>();
  capture->handles = {handle(0)};
  capture->frames_to_deliver = 1;
  Started started = start(displays, capture, std::nullopt);
  ASSERT_TRUE(started.status.ok());
  capture->wait_finished();
  EXPECT_EQ(started.rx.try_receive(), 0u);
  EXPECT_EQ(started.ring->slot(0).bgra, PixelBytes(4 * 2 * 4, 1));
}

// The capture sleeps 200 ms before its first frame, yet try_receive finds slot 0 right after start
// returns. So start_capture waits for the first frame to be handed over before it returns.
TEST(CaptureThread, TheSetUpReturnsOnlyOnceASlowCaptureHasHandedOverItsFirstFrame) {
  ScriptedCaptureDisplays displays;
  displays.displays = {display(1)};
  auto capture = std::make_shared<ScriptedScreenCapture>();
  capture->handles = {handle(0)};
  capture->frames_to_deliver = 1;
  capture->before_first_frame = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  Started started = start(displays, capture, std::nullopt);
  ASSERT_TRUE(started.status.ok());
  EXPECT_EQ(started.rx.try_receive(), 0u) << "the set-up returned before the first frame";
  capture->wait_finished();
}

// The first frame is held back until release is set, and start_capture still returns ok with
// nothing queued, so its wait for the first frame has a limit.
TEST(CaptureThread, TheSetUpGoesOnWhenTheFirstFrameNeverComes) {
  ScriptedCaptureDisplays displays;
  displays.displays = {display(1)};
  auto capture = std::make_shared<ScriptedScreenCapture>();
  capture->handles = {handle(0)};
  capture->frames_to_deliver = 1;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  capture->before_first_frame = [released] { released.wait(); };
  Started started = start(displays, capture, std::nullopt);
  ASSERT_TRUE(started.status.ok());
  EXPECT_EQ(started.rx.try_receive(), std::nullopt);
  // Letting the frame through lets the capture finish, so Started's destructor can join.
  release.set_value();
  capture->wait_finished();
}

// A capture that fails to start is reported from the thread as one line, "Screen capture error: "
// followed by the text, while set-up itself still returns ok. wait_first_line blocks until that
// line arrives.
TEST(CaptureThread, WritesOneLineWhenTheCaptureCannotStartAndTheSetUpStillSucceeds) {
  DiagnosticsCapture diagnostics;
  ScriptedCaptureDisplays displays;
  displays.displays = {display(1)};
  auto capture = std::make_shared<ScriptedScreenCapture>();
  capture->handles = {handle(0)};
  capture->start_error = "XOpenDisplay: cannot open display :99";
  Started started = start(displays, capture, std::nullopt);
  ASSERT_TRUE(started.status.ok());
  EXPECT_EQ(diagnostics.wait_first_line(), "Screen capture error: XOpenDisplay: cannot open display :99");
  EXPECT_EQ(started.rx.try_receive(), std::nullopt);
}

// The bound starter takes a monitor id, an fps and the flags. Id 2 matches the second display, so
// handle(1) is captured, and 60 fps is passed through unchanged. There is no Started here, so the
// test joins the thread itself.
TEST(CaptureStarter, BindsTheServicesIntoThePipelinesCall) {
  auto displays = std::make_shared<ScriptedCaptureDisplays>();
  displays->displays = {display(1), display(2)};
  auto capture = std::make_shared<ScriptedScreenCapture>();
  capture->handles = {handle(0), handle(1)};
  CaptureStarter starter = bind_capture_starter(displays, capture);
  auto [tx, rx] = make_bounded_queue<size_t>(FRAME_SLOT_CAPACITY);
  Result<std::thread> thread =
      starter(2u, 60, FrameHandlerFlags{tx, make_flag(true), std::make_shared<TextureRing>(4, 2)});
  ASSERT_TRUE(thread.ok());
  thread->join();
  auto record = capture->wait_finished();
  EXPECT_EQ(record.monitor, handle(1));
  EXPECT_EQ(record.fps, 60u);
}

}  // namespace
}  // namespace vostrel
