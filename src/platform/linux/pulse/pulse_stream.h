#pragma once

// One PulseAudio stream (microphone, loopback of a sink's monitor, or
// playback) on a connection of its own.

#include <memory>
#include <string>

#include "platform/audio_host.h"
#include "platform/linux/pulse/pulse_wrappers.h"

namespace vostrel::pulse {

enum class StreamKind { microphone, loopback, playback };

// Connects the stream to `device` (a source for the two capture kinds, a
// sink for playback) and waits until it is ready; it plays once play() is
// called. Fails with the server's text.
Result<std::unique_ptr<AudioStream>> open_stream(std::unique_ptr<Connection> connection, StreamKind kind,
                                                 const std::string& device, StreamConfig config,
                                                 InputDataCallback input, OutputDataCallback output,
                                                 StreamErrorCallback error, Deadline deadline);

}  // namespace vostrel::pulse
