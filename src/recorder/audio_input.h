#pragma once

// The data callbacks of the two capture streams: they turn whatever the
// device delivers into stereo 48000 Hz blocks for the mixer.

#include <cstddef>
#include <cstdint>
#include <span>

#include "recorder/audio_types.h"
#include "state/shared_values.h"

namespace vostrel {

// One per capture stream; built when the stream is built and released with it.
class AudioInputState {
 public:
  AudioInputState(AudioBlockSender tx, SharedFlag muted, size_t channels, uint32_t device_rate);

  AudioBlockSender tx;
  SharedFlag muted;
  size_t channels;
  uint32_t device_rate;
  uint32_t output_rate = AUDIO_SAMPLE_RATE;
};

// Runs on the audio library's stream thread for every delivered buffer of
// interleaved 32-bit float samples, `channels` per frame. Never blocks.
void mic_data_callback(AudioInputState& state, std::span<const float> data);
void loopback_data_callback(AudioInputState& state, std::span<const float> data);

}  // namespace vostrel
