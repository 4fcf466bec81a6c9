#pragma once

// The three streams of a recording: microphone capture, loopback capture of
// an output device and the silent keep-alive playback.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_host.h"
#include "recorder/audio_types.h"
#include "recorder/thread_args.h"
#include "state/shared_values.h"

namespace vostrel {

// A microphone stream and what the thread needs to keep mic_active right.
struct MicStream {
  std::unique_ptr<AudioStream> stream;
  bool playing = false;  // play() succeeded
  // Raised by the stream's error callback on a terminal error.
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);

  // The stream exists, plays and has not reported a terminal error.
  bool live() const { return stream && playing && !failed->load(); }
  // The stream's device or its server went away: it sends nothing more.
  bool lost() const { return stream && failed->load(); }
};

struct LoopbackStream {
  std::unique_ptr<AudioStream> stream;   // not started
  std::optional<std::string> used_name;  // the chosen device's name, even when no stream built
  // Raised by the stream's error callback on a terminal error.
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
};

// Chooses a device: by exact name (bytes, first match; an unreadable name
// counts as ""), else the default of that kind. None when neither exists.
std::optional<AudioDevice> choose_device(AudioHost& host, AudioDeviceKind kind,
                                         const std::optional<std::string>& name);

// Builds and starts a microphone stream; "Mic play: " when it does not start.
// No stream when there is no device, no usable configuration or no build.
// `latency`, when given, is set to the stream's latency before each block
// is sent (a stream the server moves takes its new source's).
MicStream open_mic_stream(AudioHost& host, const AudioBlockSender& tx, const SharedFlag& muted,
                          const std::optional<std::string>& name, const SharedLatency& latency = nullptr);

// Builds (does not start) a loopback stream of an output device.
LoopbackStream open_loopback_stream(AudioHost& host, const AudioBlockSender& tx, const SharedFlag& muted,
                                    const std::optional<std::string>& name);

// Silence on the default output device, playing until the result is
// destroyed; nullptr when no stream could be built.
std::unique_ptr<RecordingStream> open_keepalive_stream(AudioHost& host);

}  // namespace vostrel
