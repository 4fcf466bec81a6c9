#pragma once

// What run_recording moves into the threads of one recording.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/clock.h"
#include "recorder/audio_types.h"
#include "recorder/texture_ring.h"
#include "state/shared_values.h"

namespace vostrel {

// How long a capture device holds audio before it hands it over, in
// microseconds (0: unknown): a device with a fixed latency delivers blocks
// that long at once. Written by the microphone thread after every open,
// read by the mixer.
using SharedLatency = std::shared_ptr<std::atomic<int64_t>>;

inline SharedLatency make_latency() { return std::make_shared<std::atomic<int64_t>>(0); }

struct MicThreadArgs {
  AudioBlockSender tx;  // its own sending end of mic_chunks
  SharedFlag mic_muted;
  SharedName active_mic;
  SharedFlag mic_active;  // this recording's: a microphone stream is open and playing
  SharedFlag stop;
  SharedFlag mic_changed;
  SharedLatency mic_latency = make_latency();  // the open microphone's
};

struct SysAudioThreadArgs {
  AudioBlockSender tx;  // its own sending end of sys_chunks
  SharedFlag desktop_muted;
  SharedName active_sys_audio;
  SharedFlag stop;
  SharedFlag sys_audio_changed;
};

struct MixerArgs {
  AudioBlockReceiver mic_rx;
  AudioBlockReceiver sys_rx;
  AudioPacketSender packet_tx;
  std::chrono::nanoseconds start{0};  // the recording's start instant on its Clock
  SharedFlag mic_active;
  SharedFlag stop;
  SharedGain mic_volume;
  SharedGain sys_volume;
  uint32_t sample_rate = AUDIO_SAMPLE_RATE;
  uint32_t channels = AUDIO_CHANNELS;
  SharedLatency mic_latency = make_latency();  // the same as the microphone thread's
};

// The grab instants of the capture's frames, for the recording's start: the
// frame handler counts every frame and keeps the instant of the newest.
struct GrabTimes {
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> newest{0};  // nanoseconds on the recording's clock
};

// What the capture's frame handler is built from.
struct FrameHandlerFlags {
  FrameSlotSender slot_tx;
  SharedFlag stop;
  std::shared_ptr<TextureRing> ring;
  // The recording's clock, which stamps each frame's grab instant into the
  // ring; none: the frames carry no grab instant.
  Clock* clock = nullptr;
  // Told the grab instant of every frame, when present (needs `clock`).
  std::shared_ptr<GrabTimes> grabs = nullptr;
};

// A stream that a recording keeps open (the silent keep-alive); destroying
// it stops and closes the stream.
class RecordingStream {
 public:
  virtual ~RecordingStream() = default;
};

}  // namespace vostrel
