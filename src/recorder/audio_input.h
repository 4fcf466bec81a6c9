#pragma once

// The data callbacks of the two capture streams: they turn whatever the
// device delivers into stereo 48000 Hz blocks for the mixer.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio_host.h"
#include "recorder/audio_types.h"
#include "recorder/resampler.h"
#include "state/shared_values.h"

namespace vostrel {

// One per capture stream; built when the stream is built and released with it.
// Touched only by the stream's own thread, one callback at a time.
class AudioInputState {
 public:
  // A device rate other than 48000 builds a resampler; when the resampler
  // refuses (rate or channel count 0, absurd ratios) there is none and L is 0.
  AudioInputState(AudioBlockSender tx, SharedFlag muted, size_t channels, uint32_t device_rate);

  AudioBlockSender tx;
  // Samples waiting for a full resampler chunk; always the same count, fewer
  // than one chunk between callbacks.
  std::vector<float> left;
  std::vector<float> right;
  // The resampler's output, one array of length L per channel.
  std::array<std::vector<float>, 2> out_buffers;
  std::optional<Resampler> resampler;
  SharedFlag muted;
  // What the muted buffers' conversion to 48000 Hz has left over so far.
  uint64_t muted_carry = 0;
  size_t channels;
  uint32_t device_rate;
  uint32_t output_rate = AUDIO_SAMPLE_RATE;
};

// False for a format no stream should be built for: a rate or a channel
// count of 0. The callbacks drop every buffer of such a state.
bool audio_input_format_supported(size_t channels, uint32_t device_rate);

// Runs on the audio library's stream thread for every delivered buffer of
// interleaved 32-bit float samples, `channels` per frame, whose last sample
// was captured at `captured_at` (steady clock; none when unknown). The block
// sent is stamped with the capture instant of its own last sample: the
// samples still waiting for a full resampler chunk and the resampler's delay
// are newer. Never blocks and never throws; a full or closed queue drops
// the block.
void mic_data_callback(AudioInputState& state, std::span<const float> data,
                       CaptureInstant captured_at = std::nullopt);
void loopback_data_callback(AudioInputState& state, std::span<const float> data,
                            CaptureInstant captured_at = std::nullopt);

}  // namespace vostrel
