#pragma once

// Keeps the system audio from falling further and further behind while the
// microphone sets the pace of the mix. The two devices run on clocks of their
// own: when the system-audio device delivers even slightly faster than the
// microphone, its backlog grows for the whole recording (0.2 to 0.4 ms per
// second measured on a null sink, so the sound lags the picture). The corrector
// watches the backlog's low-water mark (or, where both devices tell when
// their audio was captured, the measured lag's mean) and, while it stays
// above a small reserve (above none, for the measured lag), lets the mixer
// take a few more system frames than it mixes, squeezed back to length by
// interpolation: no sample is dropped outright and the pitch changes by at
// most 0.2 %. A measured lag below zero (the system sound ahead) is given
// back the same way, a few frames fewer stretched to length.
//
// Beside the sink's clock follower (common/audio_clock_follower.h), which
// keeps the finished mix in step with the picture: that one cannot see the
// system sound fall behind the microphone inside the mix, since the mix's
// length follows the microphone; without this one the system sound lagged
// 40 ms a minute behind the microphone and the picture.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vostrel {

// Mixing cycles over which the low-water mark is taken (one second).
inline constexpr size_t DRIFT_WINDOW_CYCLES = 100;
// Where both devices tell when their audio was captured and the microphone
// streams, a window ends after this many mixed frames instead (one second
// at 48000 Hz), once it has DRIFT_MIN_QUARTER_CYCLES cycles a quarter. A
// microphone that hands over 50 ms at a time mixes in one cycle of five:
// over 100 mixing cycles, the system sound of a null sink's monitor fell
// 2 ms further behind in each five-second window before it was taken up.
// (A microphone that holds seconds back is timed only as well as its
// bursts, and keeps the count of cycles.)
inline constexpr size_t DRIFT_WINDOW_FRAMES = 48000;
inline constexpr size_t DRIFT_MIN_QUARTER_CYCLES = 3;
// Where both devices tell when their audio was captured, the lag is also
// taken over each quarter of a window: a quarter's mean sets how much a
// jump found in the window takes up, and two quarters in a row a jump away
// take it up at once, not at the window's end. A jump half a window in
// showed as half of itself in the window's mean: only that much was taken
// up, and a system sound left ahead stayed so (6 ms, seen after the
// microphone lost audio).
inline constexpr size_t DRIFT_QUARTER_CYCLES = DRIFT_WINDOW_CYCLES / 4;
inline constexpr size_t DRIFT_QUARTER_FRAMES = DRIFT_WINDOW_FRAMES / 4;
// System frames kept in reserve against late blocks (5 ms at 48000 Hz).
inline constexpr size_t DRIFT_RESERVE_FRAMES = 240;
// When both devices tell when their audio was captured, the system sound's
// lag behind the microphone is known apart from the audio that is simply
// newer than the mixed part, and its mean over a window is taken up whole:
// no reserve is kept, since the mixer waits for system sound that is late.
// The low-water mark of such a measure sits below its mean by the timing's
// own noise, and the whole 5 ms reserve on top of that left the system
// sound several milliseconds late; a 1 ms reserve still left it 1-1.5 ms
// late for good behind a null sink's monitor, which runs 0.03 % fast.
// At most one extra frame per this many mixed frames (0.2 %, about 2 ms of
// correction per second: more than real device clocks drift apart).
inline constexpr size_t DRIFT_FRAMES_PER_EXTRA = 480;
// A backlog that stands this far above the reserve for a whole window is no
// drift but a jump (the microphone lost audio that the system sound still
// has, a stall handed over more of one than of the other): taking it up at
// 0.2 % would leave the system sound late for minutes, so it is dropped at
// once (20 ms at 48000 Hz; in a steady recording the low-water mark stays
// at the reserve or below, and drift builds up far slower than a window).
inline constexpr size_t DRIFT_JUMP_FRAMES = 960;
// Most silence put before a system sound that jumped ahead (1 s).
inline constexpr size_t DRIFT_SILENCE_LIMIT_FRAMES = 48000;

class BacklogDriftCorrector {
 public:
  // System frames to take from a backlog of `backlog_frames` for a block of
  // `mixed_frames`: mixed_frames, or a few more while the backlog has stood
  // above the reserve for a whole window. `newer_frames`, when both devices'
  // capture instants are known, is how many of the backlog's frames were
  // captured after the mixed microphone audio ended (negative: the backlog
  // ends before it): those belong to later blocks, and only what is left
  // beyond them is lag. `streamed`: the microphone hands its audio over as
  // it comes, not in bursts it holds back (a timed window is then a second
  // of mixed audio). Call once per cycle that mixes.
  size_t frames_to_take(size_t backlog_frames, size_t mixed_frames,
                        std::optional<int64_t> newer_frames = std::nullopt, bool streamed = false);
  // Oldest system frames to drop before the next block, once a window has
  // found a jump; 0 otherwise. Answered once.
  size_t take_jump();
  // System frames of silence to put before the backlog, once a timed
  // window has found the system sound a jump ahead of the microphone (it
  // cannot be taken up by taking fewer frames); 0 otherwise. Answered once.
  size_t take_silence();

 private:
  // True when this quarter and the one before (of this window or the last)
  // stood a jump away: taken up.
  bool end_quarter();
  void end_window();
  void restart_window();
  // Frames to drop (a lag behind) or silence to put in front (ahead).
  void take_up_jump(int64_t lag);

  size_t cycles_ = 0;  // of this window
  size_t quarter_cycles_ = 0;
  size_t window_frames_ = 0;  // mixed in this window
  size_t quarter_frames_ = 0;
  size_t low_water_ = 0;         // fewest frames left after a cycle, this window
  int64_t lag_sum_ = 0;          // the timed cycles' lags, this window
  int64_t quarter_lag_sum_ = 0;  // the same for this quarter of the window
  size_t quarter_timed_cycles_ = 0;
  int jump_side_ = 0;                        // the quarter before stood a jump behind (+1) or ahead (-1)
  std::optional<int64_t> last_quarter_lag_;  // its mean lag, when every cycle of it was timed
  size_t timed_cycles_ = 0;                  // cycles of this window whose lag was measured
  int64_t taken_in_window_ = 0;  // frames taken beyond those mixed so far in this window (fewer: below 0)
  size_t excess_ = 0;            // frames still to take up, from the last window
  size_t lead_ = 0;              // frames still to give back (taken fewer), from the last window
  size_t jump_ = 0;              // frames to drop at once, from the last window
  size_t silence_ = 0;           // frames of silence to put in front at once, from the last window
  double allowance_ = 0.0;       // fraction of a frame carried to the next block
};

}  // namespace vostrel
