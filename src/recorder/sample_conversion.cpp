/*
 * Converts interleaved float samples from a capture device into interleaved stereo blocks chosen
 * by channel count, and turns muted buffers into a count of output-rate frames whose truncation
 * remainder carries from buffer to buffer.
 */
#include "recorder/sample_conversion.h"

namespace vostrel {

std::vector<float> mono_to_stereo(std::span<const float> mono) {
  std::vector<float> block(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) {
    block[2 * i] = mono[i];
    block[2 * i + 1] = mono[i];
  }
  return block;
}

std::vector<float> stereo_copy(std::span<const float> stereo) {
  std::vector<float> block(stereo.begin(), stereo.end());
  if (block.size() % 2 != 0) block.push_back(0.0f);
  return block;
}

std::vector<float> frames_to_stereo(std::span<const float> frames, size_t channels) {
  if (channels == 0) return {};
  const size_t whole = frames.size() / channels;
  const size_t rest = frames.size() % channels;
  std::vector<float> block;
  // One extra pair leaves room for a short last frame.
  block.reserve((whole + 1) * 2);
  for (size_t f = 0; f < whole; ++f) {
    block.push_back(frames[f * channels]);
    block.push_back(frames[f * channels + 1]);
  }
  if (rest > 0) {
    const size_t start = whole * channels;
    block.push_back(frames[start]);
    block.push_back(rest >= 2 ? frames[start + 1] : 0.0f);
  }
  return block;
}

std::vector<float> to_stereo(std::span<const float> samples, size_t channels) {
  switch (channels) {
    case 0:
      return {};
    case 1:
      return mono_to_stereo(samples);
    case 2:
      return stereo_copy(samples);
    default:
      return frames_to_stereo(samples, channels);
  }
}

uint64_t muted_output_frames(size_t sample_count, size_t channels, uint32_t device_rate, uint64_t& carry) {
  if (channels == 0 || device_rate == 0) return 0;
  const uint64_t frames = sample_count / channels;
  // Equal rates need no scaling and leave carry untouched.
  if (device_rate == AUDIO_SAMPLE_RATE) return frames;
  // Example at 44100 Hz: 100 frames give 4800000, so 108 frames and a carry of 37200 added to the
  // next buffer; the modulo keeps a carry left at another rate under one frame.
  const uint64_t scaled = uint64_t{AUDIO_SAMPLE_RATE} * frames + carry % device_rate;
  carry = scaled % device_rate;
  return scaled / device_rate;
}

}  // namespace vostrel
