#pragma once

// What the audio threads hand each other during a recording.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bounded_queue.h"

namespace vostrel {

inline constexpr uint32_t AUDIO_SAMPLE_RATE = 48000;
inline constexpr uint32_t AUDIO_CHANNELS = 2;
inline constexpr size_t CHUNK_QUEUE_CAPACITY = 100;
inline constexpr size_t PACKET_QUEUE_CAPACITY = 16;

// Interleaved stereo 32-bit float samples at 48000 Hz, from a data callback
// to the mixer (the item of mic_chunks and sys_chunks), and the steady-clock
// instant at which its last sample was captured: none when the device
// cannot tell (the mixer then takes the instant it receives the block).
struct AudioBlock {
  std::vector<float> samples;
  std::optional<std::chrono::nanoseconds> ends_at = std::nullopt;

  bool operator==(const AudioBlock&) const = default;
};

// One mixed block, from the mixer to the writing loop. Times are in
// 100-nanosecond units since the recording's start instant.
struct AudioPacket {
  std::vector<float> samples;
  int64_t timestamp = 0;
  int64_t duration = 0;
};

using AudioBlockSender = Sender<AudioBlock>;
using AudioBlockReceiver = Receiver<AudioBlock>;
using AudioPacketSender = Sender<AudioPacket>;
using AudioPacketReceiver = Receiver<AudioPacket>;

}  // namespace vostrel
