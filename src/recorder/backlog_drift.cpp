#include "recorder/backlog_drift.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/audio_clock_follower.h"

namespace vostrel {

size_t BacklogDriftCorrector::frames_to_take(size_t backlog_frames, size_t mixed_frames,
                                             std::optional<int64_t> newer_frames, bool streamed) {
  if (cycles_ == 0) low_water_ = std::numeric_limits<size_t>::max();
  size_t take = mixed_frames;
  if (excess_ == 0 && lead_ == 0) {
    allowance_ = 0.0;
  } else if (excess_ > 0 && backlog_frames > mixed_frames) {
    const size_t allowed = correction_step(allowance_, mixed_frames, DRIFT_FRAMES_PER_EXTRA);
    const size_t extra = std::min({excess_, allowed, backlog_frames - mixed_frames});
    excess_ -= extra;
    take += extra;
    taken_in_window_ += static_cast<int64_t>(extra);
  } else if (lead_ > 0 && backlog_frames >= mixed_frames && mixed_frames > 1) {
    const size_t allowed = correction_step(allowance_, mixed_frames, DRIFT_FRAMES_PER_EXTRA);
    const size_t fewer = std::min({lead_, allowed, mixed_frames - 1});
    lead_ -= fewer;
    take -= fewer;
    taken_in_window_ -= static_cast<int64_t>(fewer);
  }
  const size_t left = backlog_frames > take ? backlog_frames - take : 0;
  low_water_ = std::min(low_water_, left);
  // Each lag is counted as if nothing had been taken up in this window yet,
  // so the mean stands for the whole window and what was taken meanwhile is
  // then subtracted from it.
  if (newer_frames) {
    const int64_t lag = static_cast<int64_t>(left) + taken_in_window_ - *newer_frames;
    lag_sum_ += lag;
    ++timed_cycles_;
    quarter_lag_sum_ += lag;
    ++quarter_timed_cycles_;
  }
  ++cycles_;
  ++quarter_cycles_;
  window_frames_ += mixed_frames;
  quarter_frames_ += mixed_frames;
  // Timed and streamed, a window is a second of mixed audio (a microphone
  // that hands over 50 ms at a time mixes in one cycle of five) and needs a
  // few cycles; otherwise it is a count of cycles, long enough to hold the
  // low-water mark after a burst.
  const bool timed_so_far = streamed && timed_cycles_ == cycles_;
  const bool quarter_ends =
      quarter_cycles_ >= DRIFT_QUARTER_CYCLES || (timed_so_far && quarter_frames_ >= DRIFT_QUARTER_FRAMES &&
                                                  quarter_cycles_ >= DRIFT_MIN_QUARTER_CYCLES);
  if (quarter_ends && end_quarter()) return take;
  const bool window_ends =
      cycles_ >= DRIFT_WINDOW_CYCLES ||
      (timed_so_far && window_frames_ >= DRIFT_WINDOW_FRAMES && cycles_ >= 4 * DRIFT_MIN_QUARTER_CYCLES);
  if (window_ends) end_window();
  return take;
}

void BacklogDriftCorrector::take_up_jump(int64_t lag) {
  if (lag > 0) {
    jump_ = static_cast<size_t>(lag);
  } else {
    silence_ = std::min(static_cast<size_t>(-lag), DRIFT_SILENCE_LIMIT_FRAMES);
  }
  excess_ = 0;
  lead_ = 0;
}

bool BacklogDriftCorrector::end_quarter() {
  std::optional<int64_t> lag;
  if (quarter_cycles_ > 0 && quarter_timed_cycles_ == quarter_cycles_)
    lag = quarter_lag_sum_ / static_cast<int64_t>(quarter_cycles_) - taken_in_window_;
  last_quarter_lag_ = lag;
  quarter_lag_sum_ = 0;
  quarter_timed_cycles_ = 0;
  quarter_cycles_ = 0;
  quarter_frames_ = 0;
  const auto jump = static_cast<int64_t>(DRIFT_JUMP_FRAMES);
  const int side = !lag || std::abs(*lag) <= jump ? 0 : (*lag > 0 ? 1 : -1);
  const bool jumped = side != 0 && side == jump_side_;
  jump_side_ = jumped ? 0 : side;
  if (!jumped) return false;
  // Two quarters in a row a jump away: taken up at once, and the window
  // starts afresh after it.
  take_up_jump(*lag);
  restart_window();
  return true;
}

void BacklogDriftCorrector::end_window() {
  const std::optional<int64_t> recent = last_quarter_lag_;
  const bool timed = cycles_ > 0 && timed_cycles_ == cycles_;
  const int64_t mean_lag = timed ? lag_sum_ / static_cast<int64_t>(cycles_) - taken_in_window_ : 0;
  restart_window();
  if (timed) {
    const auto jump = static_cast<int64_t>(DRIFT_JUMP_FRAMES);
    // A jump inside the window stands in its mean only in part: once the
    // mean finds one, the window's last quarter tells how far it went.
    const int64_t lag = std::abs(mean_lag) > jump && recent ? *recent : mean_lag;
    excess_ = lag > 0 ? static_cast<size_t>(lag) : 0;
    // A system sound ahead is given back the same way: a microphone whose
    // capture instants settle earlier than they were at the start (its
    // first reads came late) left the system sound up to 5 ms early for
    // good.
    lead_ = lag < 0 ? static_cast<size_t>(-lag) : 0;
    // The system sound stands ahead of the microphone by more than a
    // jump (the microphone's device lost audio that the system sound
    // still has): silence goes before it, at once.
    if (-mean_lag > jump && lag < 0) take_up_jump(lag);
  } else {
    excess_ = low_water_ > DRIFT_RESERVE_FRAMES ? low_water_ - DRIFT_RESERVE_FRAMES : 0;
    lead_ = 0;
  }
  if (excess_ > DRIFT_JUMP_FRAMES) take_up_jump(static_cast<int64_t>(excess_));
}

void BacklogDriftCorrector::restart_window() {
  cycles_ = 0;
  lag_sum_ = 0;
  timed_cycles_ = 0;
  taken_in_window_ = 0;
  quarter_lag_sum_ = 0;
  quarter_timed_cycles_ = 0;
  quarter_cycles_ = 0;
  window_frames_ = 0;
  quarter_frames_ = 0;
}

size_t BacklogDriftCorrector::take_jump() {
  return std::exchange(jump_, 0);
}

size_t BacklogDriftCorrector::take_silence() {
  return std::exchange(silence_, 0);
}

}  // namespace vostrel
