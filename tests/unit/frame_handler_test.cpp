/*
 * Checks FrameHandler, which copies each arriving frame into a slot of a shared TextureRing and
 * offers that slot's index to the writing loop over a bounded queue. The loop keeps showing the
 * last slot it took. The tests play the loop's side by hand, or on a second thread, and check
 * three things: which frame each tick shows, that the handler never writes the slot the loop
 * holds, and how it treats a set stop flag, a closed queue or a missing ring. copy_frame_into's
 * cropping and black fill for frames of another size are checked too.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "recorder/frame_handler.h"

namespace vostrel {
namespace {

class CountingControl final : public CaptureControl {
 public:
  // Counts calls so the tests can check that the handler asks the capture to stop, and how often.
  void stop() override { ++stops; }
  int stops = 0;
};

// The handler holds the queue's sending end and the ring; the test keeps the receiving end to act
// as the writing loop.
struct Recording {
  std::shared_ptr<TextureRing> ring;
  FrameSlotReceiver rx;
  SharedFlag stop;
  FrameHandler handler;
};

Recording make_recording(uint32_t width = 4, uint32_t height = 2) {
  auto ring = std::make_shared<TextureRing>(width, height);
  auto [tx, rx] = make_bounded_queue<size_t>(FRAME_SLOT_CAPACITY);
  SharedFlag stop = make_flag();
  FrameHandler handler(FrameHandlerFlags{tx, stop, ring});
  return Recording{ring, std::move(rx), stop, std::move(handler)};
}

// Four bytes per pixel. Widening to size_t before the multiply keeps the 32-bit product from
// overflowing.
PixelBytes filled(uint32_t width, uint32_t height, uint8_t value) {
  return PixelBytes(size_t{width} * height * 4, value);
}

// A script of events: F = a frame arrives (frame n is filled with n),
// T = a tick of the writing loop (it takes the queued index, if any, and
// shows its current slot; 0 is the blank frame before the first index).
struct SlotCase {
  const char* name;
  const char* script;
  std::vector<int> shown;
};
void PrintTo(const SlotCase& c, std::ostream* os) {
  *os << c.name;
}

class SlotProtocol : public ::testing::TestWithParam<SlotCase> {};

TEST_P(SlotProtocol, ShowsTheFirstFrameOfferedAfterEachTakenIndex) {
  Recording rec = make_recording();
  CountingControl control;
  // Until the first index is taken, the loop shows the blank frame, whose first byte is 0.
  const FrameBuffer* current = &rec.ring->blank();
  std::optional<size_t> current_slot;
  std::vector<int> shown;
  int frame = 0;
  for (const char* event = GetParam().script; *event; ++event) {
    if (*event == 'F') {
      // The stride of 16 is 4 pixels of 4 bytes with no padding. Frame n is filled with n, so the
      // first byte names it.
      auto pixels = filled(4, 2, static_cast<uint8_t>(++frame));
      ASSERT_TRUE(rec.handler.on_frame_arrived(FrameView{4, 2, 16, pixels.data()}, control).ok());
    } else {
      if (auto index = rec.rx.try_receive()) {
        current_slot = *index;
        current = &rec.ring->slot(*index);
      }
      // Frames are uniform, so the first byte tells which frame is shown.
      shown.push_back(current->bgra.front());
    }
    // Checked after every event: the slot the handler writes next must never be the one the loop
    // is reading.
    if (current_slot) {
      ASSERT_NE(rec.handler.next_slot(), *current_slot)
          << "the handler's next slot is the one the loop reads";
    }
  }
  EXPECT_EQ(shown, GetParam().shown);
  EXPECT_EQ(control.stops, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, SlotProtocol,
    ::testing::Values(SlotCase{"NoFramesShowTheBlankFrame", "TTT", {0, 0, 0}},
                      SlotCase{"OneFramePerTickWrapsTheRing", "FTFTFTFTFT", {1, 2, 3, 4, 5}},
                      SlotCase{"BurstShowsItsFirstFrameThenTheFirstAfterTheTick", "FFFTFT", {1, 4}},
                      SlotCase{"FramesCopiedWhileFullAreNeverOffered", "FTFFFTT", {1, 2, 2}},
                      SlotCase{"SlowFramesRepeatTheLastTaken", "FTTTFTT", {1, 1, 1, 2, 2}},
                      SlotCase{"LongBurstOverwritesOneSlot", "FFFFFFFFTTFT", {1, 1, 9}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameHandler, StopsAtTheFirstFrameAfterTheStopFlagWithoutCopyingOrSending) {
  Recording rec = make_recording();
  CountingControl control;
  store_flag(rec.stop, true);
  auto pixels = filled(4, 2, 9);
  EXPECT_TRUE(rec.handler.on_frame_arrived(FrameView{4, 2, 16, pixels.data()}, control).ok());
  EXPECT_EQ(control.stops, 1);
  EXPECT_EQ(rec.rx.try_receive(), std::nullopt);
  // All slots stay zero, so the stopped frame was not copied anywhere.
  for (size_t i = 0; i < TEXTURE_RING_SIZE; ++i) {
    const PixelBytes& bgra = rec.ring->slot(i).bgra;
    EXPECT_TRUE(std::all_of(bgra.begin(), bgra.end(), [](uint8_t b) { return b == 0; })) << "slot " << i;
  }
}

TEST(FrameHandler, KeepsItsSlotWhenTheLoopIsGone) {
  Recording rec = make_recording();
  CountingControl control;
  rec.rx.close();
  auto pixels = filled(4, 2, 5);
  EXPECT_TRUE(rec.handler.on_frame_arrived(FrameView{4, 2, 16, pixels.data()}, control).ok());
  // When the send fails because the loop is gone, the handler keeps writing slot 0 instead of
  // moving on.
  EXPECT_EQ(rec.handler.next_slot(), 0u);
  EXPECT_EQ(rec.ring->slot(0).bgra, pixels);
}

TEST(FrameHandler, AnswersAnErrorWithoutARing) {
  auto [tx, rx] = make_bounded_queue<size_t>(1);
  FrameHandler handler(FrameHandlerFlags{tx, make_flag(), nullptr});
  CountingControl control;
  auto pixels = filled(1, 1, 1);
  EXPECT_FALSE(handler.on_frame_arrived(FrameView{1, 1, 4, pixels.data()}, control).ok());
}

// Frame sizes against a 4 × 3 target; the source has padded rows and a
// distinct value per pixel so a wrong row or column shows.
struct SizeCase {
  const char* name;
  uint32_t width;
  uint32_t height;
};
void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

class FrameOfAnotherSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FrameOfAnotherSize, CopiesTheOverlapAndBlacksOutTheRest) {
  const auto [name, fw, fh] = GetParam();
  // Eight padding bytes per row, filled with 0xEE, must never reach the target.
  const size_t stride = size_t{fw} * 4 + 8;
  std::vector<uint8_t> source(stride * fh, 0xEE);
  auto value = [](uint32_t x, uint32_t y, uint32_t c) {
    // Unique per pixel and channel; the largest value, 1 + 7×16 + 6×4 + 3 = 140, fits in a byte.
    return static_cast<uint8_t>(1 + x * 16 + y * 4 + c);
  };
  for (uint32_t y = 0; y < fh; ++y)
    for (uint32_t x = 0; x < fw; ++x)
      for (uint32_t c = 0; c < 4; ++c) source[y * stride + x * 4 + c] = value(x, y, c);

  FrameBuffer target(4, 3);
  // Prefilled with 0xAA, so any target byte the copy skipped would show.
  std::fill(target.bgra.begin(), target.bgra.end(), 0xAA);
  copy_frame_into(FrameView{fw, fh, stride, source.data()}, target);

  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 4; ++x)
      for (uint32_t c = 0; c < 4; ++c) {
        // Outside the overlap the target must be black. For example, a 2×2 frame fills only x < 2
        // and y < 2.
        uint8_t expected = (x < fw && y < fh) ? value(x, y, c) : 0;
        // The target's rows are unpadded: 4 pixels × 4 bytes = 16.
        ASSERT_EQ(target.bgra[y * 16 + x * 4 + c], expected) << "pixel " << x << "," << y << " channel " << c;
      }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameOfAnotherSize,
                         ::testing::Values(SizeCase{"SameSize", 4, 3}, SizeCase{"Smaller", 2, 2},
                                           SizeCase{"Larger", 6, 5}, SizeCase{"WiderAndShorter", 8, 1},
                                           SizeCase{"NarrowerAndTaller", 1, 7}, SizeCase{"Empty", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The writing loop's side runs on another thread and checks that the slot it
// shows stays whole and unchanged while it reads it; ThreadSanitizer reports
// any write of the handler into that slot.
TEST(FrameHandler, NeverWritesTheSlotTheLoopReadsUnderConcurrentFrames) {
  constexpr uint32_t kWidth = 64, kHeight = 8;
  Recording rec = make_recording(kWidth, kHeight);
  std::atomic<bool> done{false};
  std::atomic<bool> torn{false};
  std::atomic<int> checked{0};

  std::thread loop([&] {
    while (!done.load() && !torn.load()) {
      auto index = rec.rx.try_receive();
      if (!index) {
        std::this_thread::yield();
        continue;
      }
      const PixelBytes& pixels = rec.ring->slot(*index).bgra;
      const uint8_t first = pixels.front();
      // The slot is read twice with a yield between, which widens the window in which a write by
      // the handler would show.
      for (int pass = 0; pass < 2; ++pass) {
        for (uint8_t byte : pixels) {
          if (byte != first) torn.store(true);
        }
        std::this_thread::yield();
      }
      ++checked;
    }
  });

  CountingControl control;
  std::vector<uint8_t> frame(size_t{kWidth} * kHeight * 4);
  Status answer;
  // Runs until the loop has checked enough slots; a loop that gives up on a
  // torn slot ends the run too.
  for (int n = 1; (n <= 20000 || checked.load() < 200) && !torn.load() && answer.ok(); ++n) {
    // Values run from 1 to 251, so a frame is never all zero; repeated values are still far enough
    // apart to tell the frames apart.
    std::fill(frame.begin(), frame.end(), static_cast<uint8_t>(n % 251 + 1));
    answer = rec.handler.on_frame_arrived(FrameView{kWidth, kHeight, kWidth * 4, frame.data()}, control);
  }
  // The reader is stopped and joined before torn is read, so its last result counts.
  done.store(true);
  loop.join();
  EXPECT_TRUE(answer.ok());
  EXPECT_FALSE(torn.load()) << "the loop saw its slot change while reading it";
}

}  // namespace
}  // namespace vostrel
