#pragma once

// Synthetic frames and audio for tests and benchmarks: a moving pattern,
// noise, and a continuous sine tone cut into mixer-sized packets.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "recorder/audio_types.h"
#include "recorder/texture_ring.h"

namespace vostrel::fakes {

// A grey gradient with a white square that moves with `index`.
inline void draw_moving_pattern(FrameBuffer& frame, uint32_t index) {
  const uint32_t square = std::max<uint32_t>(frame.height / 6, 2);
  const uint32_t sx = (index * 7) % std::max<uint32_t>(frame.width - square, 1);
  const uint32_t sy = (index * 3) % std::max<uint32_t>(frame.height - square, 1);
  for (uint32_t y = 0; y < frame.height; ++y) {
    uint8_t* row = frame.bgra.data() + size_t{y} * frame.stride();
    for (uint32_t x = 0; x < frame.width; ++x) {
      bool in_square = x >= sx && x < sx + square && y >= sy && y < sy + square;
      uint8_t v = in_square ? 255 : static_cast<uint8_t>((x + y + index) & 0x7f);
      row[x * 4 + 0] = v;
      row[x * 4 + 1] = in_square ? 255 : static_cast<uint8_t>(v / 2);
      row[x * 4 + 2] = in_square ? 255 : static_cast<uint8_t>(255 - v);
      row[x * 4 + 3] = 0;
    }
  }
}

inline void draw_noise(FrameBuffer& frame, std::mt19937& random) {
  auto* words = reinterpret_cast<uint32_t*>(frame.bgra.data());
  for (size_t i = 0; i < frame.bgra.size() / 4; ++i) words[i] = static_cast<uint32_t>(random());
}

// A sine tone in interleaved stereo at 48000 Hz, continuous across calls.
class ToneSource {
 public:
  explicit ToneSource(double frequency = 1000.0, float amplitude = 0.5f)
      : step_(2 * M_PI * frequency / AUDIO_SAMPLE_RATE), amplitude_(amplitude) {}

  std::vector<float> next(size_t frames) {
    std::vector<float> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
      float v = amplitude_ * static_cast<float>(std::sin(phase_));
      phase_ += step_;
      out[2 * i] = v;
      out[2 * i + 1] = v;
    }
    return out;
  }

 private:
  double step_;
  float amplitude_;
  double phase_ = 0;
};

// Packet duration in 100-ns units, as the mixer computes it.
inline int64_t packet_duration(size_t samples) {
  return static_cast<int64_t>(samples / 2) * 10'000'000 / AUDIO_SAMPLE_RATE;
}

}  // namespace vostrel::fakes
