/*
 * Follows the recording's clock block by block: frames_for smooths each offset, chooses with
 * hysteresis to stretch, squeeze or pass, and turns that choice into whole frames through
 * correction_step; resize_frames reshapes a block to that length.
 */
#include "common/audio_clock_follower.h"

#include <algorithm>

namespace vostrel {

size_t AudioClockFollower::frames_for(int64_t offset, size_t frames) {
  const double value = static_cast<double>(offset);
  if (!primed_) {
    smoothed_ = value;
    primed_ = true;
  } else {
    // The smoothing is weighted by block length: a 4800-frame block moves the average a fifth of
    // the way (4800 / 24000), and a block of 24000 frames or more takes the new value outright.
    smoothed_ += (value - smoothed_) * std::min(1.0, static_cast<double>(frames) / CLOCK_FOLLOW_FRAMES);
  }
  if (smoothed_ > static_cast<double>(CLOCK_FOLLOW_START)) direction_ = 1;
  if (smoothed_ < -static_cast<double>(CLOCK_FOLLOW_START)) direction_ = -1;
  // The start and stop limits give hysteresis: at 20000 the direction becomes +1 and stays there
  // until the smoothed value falls below 5000.
  if (direction_ > 0 && smoothed_ < static_cast<double>(CLOCK_FOLLOW_STOP)) direction_ = 0;
  if (direction_ < 0 && smoothed_ > -static_cast<double>(CLOCK_FOLLOW_STOP)) direction_ = 0;
  if (direction_ == 0) {
    allowance_ = 0.0;
    return frames;
  }
  const size_t step = correction_step(allowance_, frames, CLOCK_FOLLOW_FRAMES_PER_STEP);
  return direction_ > 0 ? frames + step : frames - std::min(step, frames);
}

size_t correction_step(double& allowance, size_t frames, size_t frames_per_step) {
  if (frames_per_step == 0) return 0;
  // Example: 100-frame blocks at 480 per step add about 0.208 each, so the fifth block gets one
  // frame and carries about 0.04.
  allowance += static_cast<double>(frames) / static_cast<double>(frames_per_step);
  const auto step = static_cast<size_t>(allowance);
  allowance -= static_cast<double>(step);
  return step;
}

void AudioClockFollower::reset() {
  smoothed_ = 0.0;
  primed_ = false;
  direction_ = 0;
  allowance_ = 0.0;
}

std::vector<float> resize_frames(std::span<const float> in, size_t in_frames, size_t out_frames,
                                 size_t channels) {
  std::vector<float> out(out_frames * channels);
  if (out_frames == 0 || in_frames == 0 || channels == 0) return out;
  const double step = static_cast<double>(in_frames) / static_cast<double>(out_frames);
  for (size_t j = 0; j < out_frames; ++j) {
    const double x = static_cast<double>(j) * step;
    // Stretching 480 input frames to 481: output frame 480 lands at x ≈ 479.002, so i and next
    // both clamp to 479.
    const size_t i = std::min(static_cast<size_t>(x), in_frames - 1);
    const size_t next = std::min(i + 1, in_frames - 1);
    const float w = static_cast<float>(x - static_cast<double>(i));
    for (size_t c = 0; c < channels; ++c) {
      const float a = in[i * channels + c];
      const float b = in[next * channels + c];
      out[j * channels + c] = a + w * (b - a);
    }
  }
  return out;
}

}  // namespace vostrel
