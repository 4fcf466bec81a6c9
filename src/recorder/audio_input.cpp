#include "recorder/audio_input.h"

#include <utility>

namespace vostrel {
namespace {

// Placeholder conversion until the resampling path lands: stereo only,
// no rate change.
void convert_and_send(AudioInputState& state, std::span<const float> data) {
  if (state.channels == 0) return;
  AudioBlock block;
  const size_t frames = data.size() / state.channels;
  block.reserve(frames * 2);
  for (size_t f = 0; f < frames; ++f) {
    const float left = data[f * state.channels];
    const float right = state.channels > 1 ? data[f * state.channels + 1] : left;
    block.push_back(load_flag(state.muted) ? 0.0f : left);
    block.push_back(load_flag(state.muted) ? 0.0f : right);
  }
  (void)state.tx.try_send(std::move(block));
}

}  // namespace

AudioInputState::AudioInputState(AudioBlockSender tx_, SharedFlag muted_, size_t channels_,
                                 uint32_t device_rate_)
    : tx(std::move(tx_)), muted(std::move(muted_)), channels(channels_), device_rate(device_rate_) {}

void mic_data_callback(AudioInputState& state, std::span<const float> data) { convert_and_send(state, data); }

void loopback_data_callback(AudioInputState& state, std::span<const float> data) {
  convert_and_send(state, data);
}

}  // namespace vostrel
