#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <vector>

#include "common/tick_schedule.h"
#include "fakes/scripted_sink.h"
#include "recorder/frame_handler.h"
#include "recorder/pipeline.h"

namespace vostrel {
namespace {

using namespace std::chrono_literals;
using vostrel::fakes::ScriptedSink;
using vostrel::fakes::ScriptedSinkState;

struct PhaseCase {
  const char* name;
  std::chrono::nanoseconds deadline;
  std::chrono::nanoseconds now;
  std::chrono::nanoseconds expected;
};
void PrintTo(const PhaseCase& c, std::ostream* os) {
  *os << c.name;
}

class NextDeadline : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(NextDeadline, KeepsADeadlineAheadAndPutsALateOneOnThePhaseBeforeNow) {
  const PhaseCase& c = GetParam();
  EXPECT_EQ(next_deadline_on_phase(c.deadline, std::chrono::nanoseconds(10ms), c.now), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextDeadline,
    ::testing::Values(PhaseCase{"Ahead", 100ms, 93ms, 100ms}, PhaseCase{"Exactly due", 100ms, 100ms, 100ms},
                      PhaseCase{"LateByLessThanATick", 100ms, 104ms, 100ms},
                      PhaseCase{"LateBySeveralTicks", 100ms, 137ms, 130ms},
                      PhaseCase{"LateByWholeTicks", 100ms, 130ms, 130ms}));

// A capture that grabs on the instants of the track's grid, as the X11
// capture does once the recording has started on one of its grabs: grab k
// is offered to the frame handler 1 ms after the start of slot k, and frame
// k is filled with k + 1 (0 is the blank picture). The loop's sleeps wake
// late by turns, as a loaded machine's do.
class GrabbingClock final : public Clock {
 public:
  GrabbingClock(std::chrono::nanoseconds start, std::chrono::nanoseconds interval)
      : now_(start), start_(start), interval_(interval) {}
  void set_handler(FrameHandler* handler) { handler_ = handler; }

  std::chrono::nanoseconds now() const override { return now_; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    const std::chrono::nanoseconds woken_late = (sleeps_++ % 2 == 0) ? 2ms : 0ms;
    move_to(now_ + duration + woken_late);
  }
  std::chrono::system_clock::time_point system_now() const override { return {}; }

 private:
  void move_to(std::chrono::nanoseconds target) {
    for (;;) {
      const std::chrono::nanoseconds offered = start_ + grabs_ * interval_ + 1ms;
      if (offered > target) break;
      now_ = offered;
      std::vector<uint8_t> pixels(4 * 2 * 4, static_cast<uint8_t>(grabs_ + 1));
      struct : CaptureControl {
        void stop() override {}
      } control;
      (void)handler_->on_frame_arrived(FrameView{4, 2, 16, pixels.data()}, control);
      ++grabs_;
    }
    now_ = target;
  }

  std::chrono::nanoseconds now_;
  const std::chrono::nanoseconds start_;
  const std::chrono::nanoseconds interval_;
  FrameHandler* handler_ = nullptr;
  int64_t grabs_ = 0;
  int64_t sleeps_ = 0;
};

// The fault this guards against: ticks on the grab instants took one
// picture at once and the next only at the following tick; the picture
// after that met a full queue and was never offered.
TEST(WritingLoop, WritesEveryPictureOfACaptureThatGrabsOnTheGridInItsOwnSlot) {
  constexpr uint32_t fps = 30;
  constexpr int pictures = 40;
  const std::chrono::nanoseconds interval = frame_interval(fps);
  const std::chrono::nanoseconds start = 1000s;
  auto ring = std::make_shared<TextureRing>(4, 2);
  auto [slot_tx, slot_rx] = make_bounded_queue<size_t>(FRAME_SLOT_CAPACITY);
  auto [packet_tx, packet_rx] = make_bounded_queue<AudioPacket>(PACKET_QUEUE_CAPACITY);
  SharedFlag stop = make_flag();
  GrabbingClock clock(start, interval);
  FrameHandler handler(FrameHandlerFlags{slot_tx, stop, ring, &clock});
  clock.set_handler(&handler);
  slot_tx = FrameSlotSender();

  auto state = std::make_shared<ScriptedSinkState>();
  std::vector<int> shown;  // the frame number of each write, by slot
  state->after_video_write = [&](size_t index) {
    const fakes::VideoWrite& w = state->videos[index];
    EXPECT_EQ(w.timestamp, static_cast<int64_t>(index) * 10'000'000 / fps) << "write " << index;
    shown.push_back(w.frame->bgra[0]);
    if (shown.size() == pictures) store_flag(stop, true);
  };
  ScriptedSink sink(state);

  ASSERT_EQ(run_writing_loop(WritingSession{clock, sink, *ring, slot_rx, packet_rx, stop, start, interval, fps}),
            std::nullopt);

  std::vector<int> expected;
  for (int k = 1; k <= pictures; ++k) expected.push_back(k);
  EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace vostrel
