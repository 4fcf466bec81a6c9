#pragma once

// Smooth clock following for an audio track whose samples come from a device
// clock while its time stamps come from the recording's clock. A device that
// runs a little slow or fast moves the written audio away from its time
// stamps by a fraction of a millisecond per second; instead of waiting until
// the difference is large enough to fill with silence or to cut, the writer
// stretches or squeezes blocks by at most 0.2 % (inaudible) while the
// smoothed difference stands outside a small dead band.
//
// Beside the mixer's backlog corrector (recorder/backlog_drift.h): that one
// keeps the system-sound device in step with the microphone, whose clock
// sets the length of the mix; this one keeps the mix, on whichever device
// clock it runs, in step with the picture's clock. Two different pairs of
// clocks: before the sink kept its own time line and followed the device
// clock, the audio ran 73 ms late of the picture after a minute.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vostrel {

// 100-nanosecond units: correction starts beyond 1.5 ms and ends within
// 0.5 ms (by then the smoothing has carried it about 1 ms on, so the audio
// stays within about 1.5 ms either way). Where the devices tell when their
// audio was captured, the time stamps are those instants, so the smoothed
// difference is the device clock's own drift: a wider band let the sound
// sit up to that far off the picture for minutes, and a 3 ms one left a
// microphone on a null sink's monitor (0.03 % fast) up to 3 ms late, with
// the sound server's own timing on top: more than a quarter frame at 60 fps.
inline constexpr int64_t CLOCK_FOLLOW_START = 15'000;
inline constexpr int64_t CLOCK_FOLLOW_STOP = 5'000;
// Frames over which the difference is smoothed (half a second at 48000 Hz).
// Counted in frames, not blocks: a microphone that hands over 50 ms at a
// time makes 50 ms packets, and smoothed over 200 of them the follower went
// on squeezing for ten seconds past its target. The follower goes on for
// about this long after the difference has closed, at 0.2 %: smoothed over
// 2 s it stopped 3 ms past it.
inline constexpr double CLOCK_FOLLOW_FRAMES = 24000.0;
// At most one frame more or less per this many frames (0.2 %).
inline constexpr size_t CLOCK_FOLLOW_FRAMES_PER_STEP = 480;

// The whole frames a correction of one frame per `frames_per_step` allows
// for a block of `frames`, the fraction carried in `allowance` from block to
// block (so short blocks are corrected too, never faster on average).
size_t correction_step(double& allowance, size_t frames, size_t frames_per_step);

class AudioClockFollower {
 public:
  // Frames to write for a block of `frames` whose time stamp lies `offset`
  // past the audio written so far (negative: the audio runs ahead). Call
  // once per block.
  size_t frames_for(int64_t offset, size_t frames);
  // Forgets the history: after a gap was filled or a head was cut.
  void reset();

 private:
  double smoothed_ = 0.0;
  bool primed_ = false;
  int direction_ = 0;       // +1 stretching, -1 squeezing, 0 as delivered
  double allowance_ = 0.0;  // fraction of a frame carried to the next block
};

// `out_frames` frames of `channels` interleaved channels made by linear
// interpolation from the first `in_frames` frames of `in`, spaced
// in_frames / out_frames apart from the first frame on (the last input frame
// is held where a stretched block runs past it). Needs in_frames > 0 when
// out_frames > 0, and in.size() >= in_frames × channels.
std::vector<float> resize_frames(std::span<const float> in, size_t in_frames, size_t out_frames,
                                 size_t channels);

}  // namespace vostrel
