#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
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

// A capture that grabs on a fixed schedule, as the X11 capture does: the
// recording's start is the instant of grab 0, and grab k (k > 0) is offered
// to the frame handler `phase` after the start of slot k (a negative phase:
// grab 0 came late, and the others lie that much before the start's phase).
// Frame k is filled with k + 1 (0 is the blank picture). The loop's sleeps
// wake `woken_late` late by turns, as a loaded machine's do.
class GrabbingClock final : public Clock {
 public:
  GrabbingClock(std::chrono::nanoseconds start, std::chrono::nanoseconds interval,
                std::chrono::nanoseconds phase, std::chrono::nanoseconds woken_late)
      : now_(start), start_(start), interval_(interval), phase_(phase), woken_late_(woken_late) {}
  void set_handler(FrameHandler* handler) { handler_ = handler; }

  std::chrono::nanoseconds now() const override { return now_; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    const std::chrono::nanoseconds late = (sleeps_++ % 2 == 0) ? woken_late_ : 0ns;
    move_to(now_ + duration + late);
  }
  std::chrono::system_clock::time_point system_now() const override { return {}; }

 private:
  void move_to(std::chrono::nanoseconds target) {
    for (;;) {
      const std::chrono::nanoseconds offered = grabs_ == 0 ? start_ : start_ + grabs_ * interval_ + phase_;
      if (offered > target) break;
      now_ = std::max(now_, offered);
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
  const std::chrono::nanoseconds phase_;
  const std::chrono::nanoseconds woken_late_;
  FrameHandler* handler_ = nullptr;
  int64_t grabs_ = 0;
  int64_t sleeps_ = 0;
};

struct GrabScheduleCase {
  const char* name;
  uint32_t fps;
  std::chrono::nanoseconds phase;       // of grabs 1, 2, ... against the start's
  std::chrono::nanoseconds woken_late;  // of every second sleep of the loop
  // The first slot from which each holds its own picture: the ticks find
  // the grabs' phase in the first few pictures.
  int settled_from;
};
void PrintTo(const GrabScheduleCase& c, std::ostream* os) {
  *os << c.name;
}

class WritingLoopGrabs : public ::testing::TestWithParam<GrabScheduleCase> {};

// The fault this guards against: ticks close to the grab instants took one
// picture at once and the next only at the following tick; the picture
// after that met a full queue and was never offered. It came with ticks on
// the grab instants, and with ticks set by a start grab that came late
// (every second picture lost for the whole recording).
TEST_P(WritingLoopGrabs, WritesEveryPictureInItsOwnSlotOnceTheTicksFoundTheGrabsPhase) {
  const GrabScheduleCase& c = GetParam();
  constexpr int pictures = 90;
  const std::chrono::nanoseconds interval = frame_interval(c.fps);
  const std::chrono::nanoseconds start = 1000s;
  auto ring = std::make_shared<TextureRing>(4, 2);
  auto [slot_tx, slot_rx] = make_bounded_queue<size_t>(FRAME_SLOT_CAPACITY);
  auto [packet_tx, packet_rx] = make_bounded_queue<AudioPacket>(PACKET_QUEUE_CAPACITY);
  SharedFlag stop = make_flag();
  GrabbingClock clock(start, interval, c.phase, c.woken_late);
  FrameHandler handler(FrameHandlerFlags{slot_tx, stop, ring, &clock});
  clock.set_handler(&handler);
  slot_tx = FrameSlotSender();

  auto state = std::make_shared<ScriptedSinkState>();
  std::vector<int> shown;  // the frame number of each write, by slot
  state->after_video_write = [&](size_t index) {
    const fakes::VideoWrite& w = state->videos[index];
    EXPECT_EQ(w.timestamp, static_cast<int64_t>(index) * 10'000'000 / c.fps) << "write " << index;
    shown.push_back(w.frame->bgra[0]);
    if (shown.size() == pictures) store_flag(stop, true);
  };
  ScriptedSink sink(state);

  ASSERT_EQ(
      run_writing_loop(WritingSession{clock, sink, *ring, slot_rx, packet_rx, stop, start, interval, c.fps}),
      std::nullopt);

  ASSERT_EQ(shown.size(), size_t{pictures});
  std::vector<int> settled(shown.begin() + c.settled_from, shown.end());
  std::vector<int> expected;
  for (int k = c.settled_from + 1; k <= pictures; ++k) expected.push_back(k);
  EXPECT_EQ(settled, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WritingLoopGrabs,
                         ::testing::Values(GrabScheduleCase{"OnTheStartsPhase", 30, 1ms, 2ms, 0},
                                           // 60 fps: the ticks half a slot after the start lay 1.3 ms
                                           // before the grabs, and a tick woken 2 ms late took a
                                           // grab meant for the next.
                                           GrabScheduleCase{"StartGrabLateBy7ms", 60, -7ms, 2ms, 20},
                                           GrabScheduleCase{"StartGrabLateBy5msAndTicksLateBy4ms", 60, -5ms,
                                                            4ms, 20},
                                           GrabScheduleCase{"StartGrabLateBy8msAt30Fps", 30, -8ms, 12ms, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel
