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
  }
  const size_t left = backlog_frames > take ? backlog_frames - take : 0;
  size_t lag = left;
  if (newer_frames)
    lag = static_cast<size_t>(std::max<int64_t>(static_cast<int64_t>(left) - *newer_frames, 0));
  low_water_ = std::min(low_water_, lag);
  // A window counts as aligned when its last cycle was.
  if (++cycles_ == DRIFT_WINDOW_CYCLES) {
    cycles_ = 0;
    const size_t reserve = newer_frames ? DRIFT_ALIGNED_RESERVE_FRAMES : DRIFT_RESERVE_FRAMES;
    excess_ = low_water_ > reserve ? low_water_ - reserve : 0;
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

}  // namespace vostrel
