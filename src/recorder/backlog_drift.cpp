#include "recorder/backlog_drift.h"

#include <algorithm>
#include <limits>

namespace vostrel {

size_t BacklogDriftCorrector::frames_to_take(size_t backlog_frames, size_t mixed_frames) {
  if (cycles_ == 0) low_water_ = std::numeric_limits<size_t>::max();
  size_t take = mixed_frames;
  if (backlog_frames > mixed_frames) {
    const size_t extra =
        std::min({excess_, mixed_frames / DRIFT_FRAMES_PER_EXTRA, backlog_frames - mixed_frames});
    excess_ -= extra;
    take += extra;
  }
  const size_t left = backlog_frames > take ? backlog_frames - take : 0;
  low_water_ = std::min(low_water_, left);
  if (++cycles_ == DRIFT_WINDOW_CYCLES) {
    cycles_ = 0;
    excess_ = low_water_ > DRIFT_RESERVE_FRAMES ? low_water_ - DRIFT_RESERVE_FRAMES : 0;
  }
  return take;
}

std::vector<float> squeeze_frames(std::span<const float> in, size_t in_frames, size_t out_frames,
                                  size_t channels) {
  std::vector<float> out(out_frames * channels);
  if (out_frames == 0 || channels == 0) return out;
  const double step = static_cast<double>(in_frames) / static_cast<double>(out_frames);
  for (size_t j = 0; j < out_frames; ++j) {
    const double x = static_cast<double>(j) * step;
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
