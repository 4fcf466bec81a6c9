#include "recorder/backlog_drift.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/audio_clock_follower.h"

namespace vostrel {

size_t BacklogDriftCorrector::frames_to_take(size_t backlog_frames, size_t mixed_frames,
                                             std::optional<int64_t> newer_frames) {
  if (cycles_ == 0) low_water_ = std::numeric_limits<size_t>::max();
  size_t take = mixed_frames;
  if (excess_ == 0) {
    allowance_ = 0.0;
  } else if (backlog_frames > mixed_frames) {
    const size_t allowed = correction_step(allowance_, mixed_frames, DRIFT_FRAMES_PER_EXTRA);
    const size_t extra = std::min({excess_, allowed, backlog_frames - mixed_frames});
    excess_ -= extra;
    take += extra;
    taken_in_window_ += extra;
  }
  const size_t left = backlog_frames > take ? backlog_frames - take : 0;
  low_water_ = std::min(low_water_, left);
  // Each lag is counted as if nothing had been taken up in this window yet,
  // so the mean stands for the whole window and what was taken meanwhile is
  // then subtracted from it.
  if (newer_frames) {
    lag_sum_ += static_cast<int64_t>(left + taken_in_window_) - *newer_frames;
    ++timed_cycles_;
  }
  if (++cycles_ == DRIFT_WINDOW_CYCLES) {
    cycles_ = 0;
    if (timed_cycles_ == DRIFT_WINDOW_CYCLES) {
      const int64_t mean_lag =
          lag_sum_ / static_cast<int64_t>(DRIFT_WINDOW_CYCLES) - static_cast<int64_t>(taken_in_window_);
      const auto reserve = static_cast<int64_t>(DRIFT_ALIGNED_RESERVE_FRAMES);
      excess_ = mean_lag > reserve ? static_cast<size_t>(mean_lag - reserve) : 0;
      // The system sound stands ahead of the microphone by more than a
      // jump (the microphone's device lost audio that the system sound
      // still has): silence goes before it, at once.
      if (-mean_lag > static_cast<int64_t>(DRIFT_JUMP_FRAMES)) {
        silence_ = std::min(static_cast<size_t>(-mean_lag), DRIFT_SILENCE_LIMIT_FRAMES);
      }
    } else {
      excess_ = low_water_ > DRIFT_RESERVE_FRAMES ? low_water_ - DRIFT_RESERVE_FRAMES : 0;
    }
    lag_sum_ = 0;
    timed_cycles_ = 0;
    taken_in_window_ = 0;
    if (excess_ > DRIFT_JUMP_FRAMES) {
      jump_ = excess_;
      excess_ = 0;
    }
  }
  return take;
}

size_t BacklogDriftCorrector::take_jump() {
  return std::exchange(jump_, 0);
}

size_t BacklogDriftCorrector::take_silence() {
  return std::exchange(silence_, 0);
}

}  // namespace vostrel
