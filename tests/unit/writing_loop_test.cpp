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

// A capture that grabs at the given instants (since the start), as the X11
// capture does on its fixed schedule: the recording's start is the instant
// of grab 0. Frame k is filled with k + 1 (0 is the blank picture). The
// loop's sleeps wake `woken_late` late by turns, as a loaded machine's do.
class GrabbingClock final : public Clock {
 public:
  GrabbingClock(std::chrono::nanoseconds start, std::vector<std::chrono::nanoseconds> grabs,
                std::chrono::nanoseconds woken_late)
      : now_(start), start_(start), grabs_(std::move(grabs)), woken_late_(woken_late) {}
  void set_handler(FrameHandler* handler) { handler_ = handler; }

  std::chrono::nanoseconds now() const override { return now_; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    const std::chrono::nanoseconds late = (sleeps_++ % 2 == 0) ? woken_late_ : 0ns;
    move_to(now_ + duration + late);
  }
  std::chrono::system_clock::time_point system_now() const override { return {}; }

 private:
  void move_to(std::chrono::nanoseconds target) {
    while (next_ < grabs_.size() && start_ + grabs_[next_] <= target) {
      now_ = std::max(now_, start_ + grabs_[next_]);
      std::vector<uint8_t> pixels(4 * 2 * 4, static_cast<uint8_t>(next_ + 1));
      struct : CaptureControl {
        void stop() override {}
      } control;
      (void)handler_->on_frame_arrived(FrameView{4, 2, 16, pixels.data()}, control);
      ++next_;
    }
    now_ = target;
  }

  std::chrono::nanoseconds now_;
  const std::chrono::nanoseconds start_;
  const std::vector<std::chrono::nanoseconds> grabs_;
  const std::chrono::nanoseconds woken_late_;
  FrameHandler* handler_ = nullptr;
  size_t next_ = 0;
  int64_t sleeps_ = 0;
};

// Grab 0 at the start, grab k (k > 0) `phase` after the start of slot k (a
// negative phase: grab 0 came late, and the others lie that much before the
// start's phase).
std::vector<std::chrono::nanoseconds> grabs_on_schedule(int count, std::chrono::nanoseconds interval,
                                                        std::chrono::nanoseconds phase) {
  std::vector<std::chrono::nanoseconds> grabs{0ns};
  for (int k = 1; k < count; ++k) grabs.push_back(k * interval + phase);
  return grabs;
}

// Runs the writing loop over `grabs` until `pictures` slots are written;
// answers the frame number each slot shows (its timestamps are checked to
// be consecutive slots).
std::vector<int> slots_written(uint32_t fps, std::vector<std::chrono::nanoseconds> grabs,
                               std::chrono::nanoseconds woken_late, size_t pictures) {
  const std::chrono::nanoseconds interval = frame_interval(fps);
  const std::chrono::nanoseconds start = 1000s;
  auto ring = std::make_shared<TextureRing>(4, 2);
  auto [slot_tx, slot_rx] = make_bounded_queue<size_t>(FRAME_SLOT_CAPACITY);
  auto [packet_tx, packet_rx] = make_bounded_queue<AudioPacket>(PACKET_QUEUE_CAPACITY);
  SharedFlag stop = make_flag();
  GrabbingClock clock(start, std::move(grabs), woken_late);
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

  EXPECT_EQ(run_writing_loop(WritingSession{clock, sink, *ring, slot_rx, packet_rx, stop, start, interval, fps}),
            std::nullopt);
  return shown;
}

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
  const std::vector<int> shown =
      slots_written(c.fps, grabs_on_schedule(pictures + 10, frame_interval(c.fps), c.phase), c.woken_late, pictures);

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

// The fault this guards against: the capture stalled for two grabs, and the
// one after came just past its slot's midpoint, so it went into the slot
// after the tick's own. The ticks meanwhile wrote the held picture into the
// slots that had passed, and two slots between stayed empty: the file had
// fewer frames than its length, on a busy machine about 5 %.
TEST(WritingLoop, KeepsTheHeldPictureUpInEverySlotACaptureStallLeft) {
  const std::chrono::nanoseconds interval = frame_interval(30);
  std::vector<std::chrono::nanoseconds> grabs = grabs_on_schedule(40, interval, 2ms);
  grabs.push_back(42 * interval + interval * 52 / 100);
  for (int k = 43; k < 50; ++k) grabs.push_back(k * interval + 2ms);

  const std::vector<int> shown = slots_written(30, grabs, 0ns, 44);

  std::vector<int> expected;
  for (int k = 1; k <= 40; ++k) expected.push_back(k);
  expected.insert(expected.end(), {40, 40, 40, 41});
  ASSERT_EQ(shown.size(), expected.size());
  for (size_t slot = 0; slot < shown.size(); ++slot) EXPECT_EQ(shown[slot], expected[slot]) << "slot " << slot;
}

}  // namespace
}  // namespace vostrel
