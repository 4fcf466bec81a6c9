#include "recorder/audio_input.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/diagnostics.h"
#include "recorder/sample_conversion.h"

namespace vostrel {
namespace {

constexpr size_t WAITING_CAPACITY = 1024;

void send_silence(AudioInputState& state, size_t sample_count, CaptureInstant captured_at) {
  const uint64_t frames =
      muted_output_frames(sample_count, state.channels, state.device_rate, state.muted_carry);
  (void)state.tx.try_send(AudioBlock{std::vector<float>(static_cast<size_t>(frames * 2), 0.0f), captured_at});
}

void resample_and_send(AudioInputState& state, const std::vector<float>& stereo, CaptureInstant captured_at,
                       std::string_view error_prefix) {
  const size_t frames = stereo.size() / 2;
  for (size_t f = 0; f < frames; ++f) {
    state.left.push_back(stereo[2 * f]);
    state.right.push_back(stereo[2 * f + 1]);
  }
  // Chunks are taken from the front; the rest moves forward once at the end.
  // What one buffer gives goes out as one block: a device that hands over
  // seconds at once (a fixed-latency source) would otherwise fill the queue
  // with a block per chunk and lose the rest.
  size_t taken = 0;
  std::vector<float> block;
  while (state.left.size() - taken >= RESAMPLER_CHUNK_FRAMES) {
    const std::span<const float> input[2] = {
        std::span<const float>(state.left).subspan(taken, RESAMPLER_CHUNK_FRAMES),
        std::span<const float>(state.right).subspan(taken, RESAMPLER_CHUNK_FRAMES)};
    const std::span<float> output[2] = {state.out_buffers[0], state.out_buffers[1]};
    taken += RESAMPLER_CHUNK_FRAMES;
    auto produced = state.resampler->process(input, output);
    if (!produced) {
      diag_line(std::string(error_prefix) + produced.error());
      continue;
    }
    const size_t n = *produced;
    const size_t at = block.size();
    block.resize(at + 2 * n);
    for (size_t i = 0; i < n; ++i) {
      block[at + 2 * i] = state.out_buffers[0][i];
      block[at + 2 * i + 1] = state.out_buffers[1][i];
    }
  }
  state.left.erase(state.left.begin(), state.left.begin() + static_cast<std::ptrdiff_t>(taken));
  state.right.erase(state.right.begin(), state.right.begin() + static_cast<std::ptrdiff_t>(taken));
  if (block.empty()) return;
  // The block ends before the samples still waiting and the resampler's delay.
  if (captured_at) {
    const size_t newer = state.left.size() + state.resampler->delay_frames();
    *captured_at -= std::chrono::nanoseconds(static_cast<int64_t>(newer) * 1'000'000'000 / state.device_rate);
  }
  (void)state.tx.try_send(AudioBlock{std::move(block), captured_at});
}

void convert_and_send(AudioInputState& state, std::span<const float> data, CaptureInstant captured_at,
                      std::string_view error_prefix) {
  try {
    if (!audio_input_format_supported(state.channels, state.device_rate)) return;
    // Muted: silence of the same duration; waiting samples and the
    // resampler's history stay as they are until the next unmuted buffer.
    if (load_flag(state.muted)) {
      send_silence(state, data.size(), captured_at);
      return;
    }
    std::vector<float> stereo = to_stereo(data, state.channels);
    if (state.resampler) {
      resample_and_send(state, stereo, captured_at, error_prefix);
    } else if (state.device_rate == state.output_rate) {
      (void)state.tx.try_send(AudioBlock{std::move(stereo), captured_at});
    }
    // A refused resampler leaves nothing to send.
  } catch (...) {
    // Out of memory on the stream thread: this buffer is lost.
  }
}

}  // namespace

bool audio_input_format_supported(size_t channels, uint32_t device_rate) {
  return channels > 0 && device_rate > 0;
}

AudioInputState::AudioInputState(AudioBlockSender tx_, SharedFlag muted_, size_t channels_,
                                 uint32_t device_rate_)
    : tx(std::move(tx_)), muted(std::move(muted_)), channels(channels_), device_rate(device_rate_) {
  if (device_rate != output_rate) {
    auto built = Resampler::create(device_rate, output_rate, AUDIO_CHANNELS);
    if (built) resampler.emplace(std::move(built).value());
  }
  const size_t length = resampler ? resampler->max_output_frames() : 0;
  for (auto& buffer : out_buffers) buffer.assign(length, 0.0f);
  left.reserve(WAITING_CAPACITY);
  right.reserve(WAITING_CAPACITY);
}

void mic_data_callback(AudioInputState& state, std::span<const float> data, CaptureInstant captured_at) {
  convert_and_send(state, data, captured_at, "Mic resampler error: ");
}

void loopback_data_callback(AudioInputState& state, std::span<const float> data, CaptureInstant captured_at) {
  convert_and_send(state, data, captured_at, "Desktop resampler error: ");
}

}  // namespace vostrel
