#pragma once

// Pure conversions from what a capture device delivers to interleaved
// stereo: every function takes interleaved 32-bit float samples.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "recorder/audio_types.h"

namespace vostrel {

// s0, s0, s1, s1, ...: every sample twice.
std::vector<float> mono_to_stereo(std::span<const float> mono);

// A copy of a stereo buffer. A lone trailing sample (half a frame) becomes
// the frame (sample, 0.0), so the block always holds whole pairs and the
// mixer never swaps the channels of everything after it.
std::vector<float> stereo_copy(std::span<const float> stereo);

// The first two samples of every frame of `channels` (more than 2) samples.
// A short last frame of one sample gives (sample, 0.0); a short last frame
// of two or more gives its first two.
std::vector<float> frames_to_stereo(std::span<const float> frames, size_t channels);

// The conversion for a device of `channels` channels: mono_to_stereo for 1,
// stereo_copy for 2, frames_to_stereo above; nothing for 0.
std::vector<float> to_stereo(std::span<const float> samples, size_t channels);

// The number of 48000 Hz frames that stand for a muted buffer of
// `sample_count` samples: whole device frames, converted to the output rate
// by multiplying first and truncating. `carry` holds what the truncation
// left over from earlier buffers of the same stream (in 1 / device_rate
// output frames) and is updated, so a run of buffers lasts exactly as long
// as the device delivered. 0 when channels or rate is 0.
uint64_t muted_output_frames(size_t sample_count, size_t channels, uint32_t device_rate, uint64_t& carry);

}  // namespace vostrel
