#pragma once

// Audio devices and streams: enumeration, default devices, 32-bit float
// capture (from an input device, or the loopback of an output device) and
// float playback. Streams run their callbacks on a thread of the host.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace vostrel {

enum class AudioDeviceKind { input, output };

// One device as the host reported it. Plain value: it stays valid after the
// device is gone (building a stream on it then fails).
struct AudioDevice {
  std::string id;                   // the host's own key for the device
  std::optional<std::string> name;  // the user-facing name; none when unreadable
  AudioDeviceKind kind = AudioDeviceKind::input;
};

// The device's own channel count and sample rate.
struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

// What a running stream reports: `terminal` when it will deliver nothing
// more (device gone, connection lost).
struct AudioStreamError {
  bool terminal = false;
  std::string message;
};

// A steady-clock instant (std::chrono::steady_clock) at which audio was
// captured; none when the host cannot tell.
using CaptureInstant = std::optional<std::chrono::nanoseconds>;

// Interleaved 32-bit float samples, `channels` per frame, and the instant
// at which the buffer's last sample was captured: arrival less the latency
// the host reports, so later than the call for a loopback whose output
// device has not played it yet. Called on the stream's thread, one call at
// a time; must not block.
using InputDataCallback = std::function<void(std::span<const float> samples, CaptureInstant captured_at)>;
// Fills every sample of the buffer. Same thread rules as above.
using OutputDataCallback = std::function<void(std::span<float>)>;
// Called on the stream's thread; must not block or close the stream.
using StreamErrorCallback = std::function<void(const AudioStreamError&)>;

class AudioStream {
 public:
  // Destroying the stream closes it.
  virtual ~AudioStream() = default;
  // Starts the callbacks. Calling thread; blocks at most the host's deadline
  // (2 s). Fails with the host's text; the stream stays open either way.
  virtual Status play() = 0;
  // Stops the callbacks, waits until the stream's thread has left them and
  // releases the callbacks with their state. Calling thread (never the
  // stream's own); idempotent; cannot fail.
  virtual void close() = 0;
  // How long the device holds audio before the stream delivers it: a device
  // with a fixed latency hands over blocks this long at once. 0 when the
  // host does not know.
  virtual std::chrono::microseconds latency() const { return {}; }
};

// Every method may be called from any thread and blocks at most the host's
// deadline (2 s). With no server every list is empty or an error, no default
// device exists and no stream builds.
class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // Capture devices (never loopbacks), in the host's fixed order; or an error text.
  virtual Result<std::vector<AudioDevice>> input_devices() = 0;
  // Playback devices, in the host's fixed order; or an error text.
  virtual Result<std::vector<AudioDevice>> output_devices() = 0;
  // The system's default capture device, or none.
  virtual std::optional<AudioDevice> default_input_device() = 0;
  // The system's default playback device, or none.
  virtual std::optional<AudioDevice> default_output_device() = 0;
  // The device's default configuration; an error text when the device is
  // gone or is not of that kind.
  virtual Result<StreamConfig> default_input_config(const AudioDevice& device) = 0;
  virtual Result<StreamConfig> default_output_config(const AudioDevice& device) = 0;

  // A 32-bit float capture stream, not yet playing. On an input device it
  // records the device; on an output device it records what that device
  // plays (loopback). Fails with the host's text.
  virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device,
                                                                  StreamConfig config, InputDataCallback data,
                                                                  StreamErrorCallback error) = 0;
  // A 32-bit float playback stream on an output device, not yet playing.
  virtual Result<std::unique_ptr<AudioStream>> build_output_stream(const AudioDevice& device,
                                                                   StreamConfig config,
                                                                   OutputDataCallback data,
                                                                   StreamErrorCallback error) = 0;
};

}  // namespace vostrel
