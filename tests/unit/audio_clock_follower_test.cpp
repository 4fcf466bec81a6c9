#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/audio_clock_follower.h"

namespace vostrel {
namespace {

struct FollowedRun {
  int64_t worst_offset = 0;  // largest |time − written audio| in 100 ns, jitter left out
  int64_t written = 0;       // frames written
  int64_t delivered = 0;     // frames the device delivered
};

// Blocks of 10 ms from a device whose clock is off by `ppm`, stamped with
// the recording clock plus a jitter of up to `jitter` (100 ns units).
FollowedRun follow(double ppm, int64_t jitter, int blocks) {
  AudioClockFollower follower;
  FollowedRun run;
  double due = 0;
  uint32_t seed = 7;
  for (int b = 0; b < blocks; ++b) {
    const int64_t time = int64_t{b} * 100'000;
    const int64_t position = run.written * 10'000'000 / 48000;
    seed = seed * 1664525u + 1013904223u;
    const int64_t noise = jitter == 0 ? 0 : static_cast<int64_t>(seed % (2 * jitter + 1)) - jitter;
    due += 480.0 * (1.0 + ppm * 1e-6);
    const auto frames = static_cast<size_t>(due) - static_cast<size_t>(run.delivered);
    run.delivered += static_cast<int64_t>(frames);
    run.written += static_cast<int64_t>(follower.frames_for(time + noise - position, frames));
    run.worst_offset = std::max(run.worst_offset, std::abs(time - position));
  }
  return run;
}

TEST(AudioClockFollower, KeepsADriftingDeviceNearItsTimeStampsForHalfAnHour) {
  // 0.05 % either way is far more than real devices drift; 30 min of blocks.
  for (double ppm : {-500.0, -100.0, -20.0, 20.0, 100.0, 500.0}) {
    const FollowedRun run = follow(ppm, 80'000, 180'000);
    // Without it the audio would be 0.9 s off at 500 ppm: within 20 ms, it
    // never reaches the 40 ms that would be filled with silence or the
    // 80 ms that would be cut.
    EXPECT_LT(run.worst_offset, 200'000) << ppm << " ppm";
  }
}

// A device 0.03 % fast (a null sink's monitor) over a minute: its audio
// stays within 2 ms of its stamps. With a 3 ms band it went 3 ms late.
TEST(AudioClockFollower, KeepsASlightlyFastDeviceWithinTwoMilliseconds) {
  const FollowedRun run = follow(300.0, 0, 6000);
  EXPECT_LT(run.worst_offset, 20'000);
}

TEST(AudioClockFollower, LeavesADeviceOnTimeAlone) {
  // Stamps that jitter by up to 2 ms around the right pace (capture instants
  // jitter by a fraction of a millisecond): every frame as delivered.
  const FollowedRun run = follow(0.0, 20'000, 30'000);
  EXPECT_EQ(run.written, run.delivered);
}

// Audio written 10 ms late of its stamps, in blocks of 10 ms or of 50 ms (a
// microphone that hands over 50 ms at a time): the follower squeezes it
// back and stops within its 1 ms band. Smoothed over 200 blocks, the 50 ms
// blocks were squeezed 13 ms past their time, and smoothed over 2 s the
// 10 ms ones 3 ms past it.
TEST(AudioClockFollower, StopsNearItsTimeWhateverTheBlockLength) {
  for (const size_t frames : {size_t{480}, size_t{2400}}) {
    AudioClockFollower follower;
    int64_t written = 480;  // 10 ms ahead of the stamps
    int64_t overshoot = 0, last = 0;
    for (int64_t time = 0; time < 30 * 10'000'000; time += static_cast<int64_t>(frames) * 10'000'000 / 48000) {
      const int64_t position = written * 10'000'000 / 48000;
      written += static_cast<int64_t>(follower.frames_for(time - position, frames));
      last = time - position;
      overshoot = std::max(overshoot, last);
    }
    EXPECT_LT(std::abs(last), 12'000) << frames << " frames a block";
    EXPECT_LT(overshoot, 12'000) << frames << " frames a block";
  }
}

TEST(AudioClockFollower, ChangesABlockByAtMostOneFramePer480) {
  AudioClockFollower follower;
  EXPECT_EQ(follower.frames_for(500'000, 480), 481u);  // 50 ms behind: stretch
  EXPECT_EQ(follower.frames_for(500'000, 960), 962u);
  EXPECT_EQ(follower.frames_for(500'000, 100), 100u);  // a short block waits for its share
  // Blocks just under 480 frames still get one frame per 480 on average.
  size_t written = 0;
  for (int b = 0; b < 480; ++b) written += follower.frames_for(500'000, 479);
  EXPECT_EQ(written, 480u * 479u + 479u);
  follower.reset();
  EXPECT_EQ(follower.frames_for(-500'000, 480), 479u);  // ahead: squeeze
  follower.reset();
  EXPECT_EQ(follower.frames_for(10'000, 480), 480u);  // inside the dead band
}

TEST(ResizeFrames, InterpolatesEachChannelAtEvenSpacing) {
  // Left rises by 1 per frame, right falls by 2.
  std::vector<float> in;
  for (int f = 0; f < 11; ++f) {
    in.push_back(static_cast<float>(f));
    in.push_back(static_cast<float>(-2 * f));
  }
  EXPECT_EQ(resize_frames(in, 11, 11, 2), in);
  struct Case {
    size_t out_frames;
    float step;
  };
  for (const Case& c : {Case{10, 1.1f}, Case{22, 0.5f}}) {
    const std::vector<float> out = resize_frames(in, 11, c.out_frames, 2);
    ASSERT_EQ(out.size(), 2 * c.out_frames);
    for (size_t j = 0; j < c.out_frames; ++j) {
      const float x = std::min(c.step * static_cast<float>(j), 10.0f);
      EXPECT_FLOAT_EQ(out[2 * j], x) << c.out_frames << " frames, " << j;
      EXPECT_FLOAT_EQ(out[2 * j + 1], -2 * x) << c.out_frames << " frames, " << j;
    }
  }
  EXPECT_TRUE(resize_frames(in, 11, 0, 2).empty());
}

}  // namespace
}  // namespace vostrel
