/*
 * Opens the streams a recording uses. choose_device picks a device by exact name or falls back to
 * the default. build_capture reads the device's default configuration, hands a fresh
 * AudioInputState to the host's data callback and can publish the stream's latency before each
 * buffer. The mic opener starts its stream, while the loopback opener leaves its stream stopped.
 * Both route terminal errors into a shared failed flag. The keep-alive plays silence until its
 * wrapper is destroyed.
 */
#include "recorder/audio_streams.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

#include "common/diagnostics.h"
#include "recorder/audio_input.h"

namespace vostrel {
namespace {

// A configuration that cannot carry audio gives no stream.
bool usable(const StreamConfig& config) {
  // With zero channels or a zero rate the input state would drop every buffer, so no stream is
  // built.
  return config.channels > 0 && config.sample_rate > 0;
}

std::optional<AudioDevice> default_device(AudioHost& host, AudioDeviceKind kind) {
  return kind == AudioDeviceKind::input ? host.default_input_device() : host.default_output_device();
}

Result<StreamConfig> default_config(AudioHost& host, const AudioDevice& device) {
  return device.kind == AudioDeviceKind::input ? host.default_input_config(device)
                                               : host.default_output_config(device);
}

// A stream's latency, told to `into` before each of its blocks goes out:
// the server may move the stream to a source that holds its audio back far
// longer (or shorter), and the mixer must know that by the new source's
// first block.
struct LatencyReport {
  // Atomic because the stream thread reads it; it stays null until the build returns, so buffers
  // arriving before that report no latency.
  std::atomic<const AudioStream*> stream{nullptr};
  SharedLatency into;
};

// A capture stream on `device` whose data callback feeds a fresh input state.
std::unique_ptr<AudioStream> build_capture(AudioHost& host, const AudioDevice& device,
                                           const AudioBlockSender& tx, const SharedFlag& muted,
                                           void (*data_callback)(AudioInputState&, std::span<const float>,
                                                                 CaptureInstant),
                                           StreamErrorCallback on_error,
                                           std::shared_ptr<LatencyReport> report = nullptr) {
  auto config = default_config(host, device);
  if (!config || !usable(*config)) return nullptr;
  // Owned through the callback's captured copy, so the state lives as long as that callback object
  // does.
  auto state = std::make_shared<AudioInputState>(tx, muted, config->channels, config->sample_rate);
  auto stream = host.build_input_stream(
      device, *config,
      [state, data_callback, report](std::span<const float> data, CaptureInstant captured_at) {
        if (report) {
          // Reading the latency on every buffer means a stream moved to a slower source reports
          // the new value with that source's first block.
          if (const AudioStream* stream = report->stream.load()) report->into->store(stream->latency().count());
        }
        data_callback(*state, data, captured_at);
      },
      std::move(on_error));
  if (!stream) return nullptr;
  std::unique_ptr<AudioStream> built = std::move(stream).value();
  if (report) report->stream.store(built.get());
  return built;
}

class KeepaliveStream final : public RecordingStream {
 public:
  explicit KeepaliveStream(std::unique_ptr<AudioStream> stream) : stream_(std::move(stream)) {}
  // Closing here is what ends the silence; open_keepalive_stream only wraps a stream that was
  // built.
  ~KeepaliveStream() override { stream_->close(); }

 private:
  std::unique_ptr<AudioStream> stream_;
};

}  // namespace

std::optional<AudioDevice> choose_device(AudioHost& host, AudioDeviceKind kind,
                                         const std::optional<std::string>& name) {
  if (name) {
    auto devices = kind == AudioDeviceKind::input ? host.input_devices() : host.output_devices();
    if (devices) {
      for (auto& device : *devices) {
        // An unnamed device compares as "", so a requested empty name can match it; the first
        // match wins.
        if (device.name.value_or(std::string()) == *name) return std::move(device);
      }
    }
  }
  // Also reached when the named device is absent or enumeration failed.
  return default_device(host, kind);
}

MicStream open_mic_stream(AudioHost& host, const AudioBlockSender& tx, const SharedFlag& muted,
                          const std::optional<std::string>& name, const SharedLatency& latency) {
  MicStream mic;
  auto device = choose_device(host, AudioDeviceKind::input, name);
  if (!device) return mic;
  std::shared_ptr<LatencyReport> report;
  if (latency) {
    report = std::make_shared<LatencyReport>();
    report->into = latency;
  }
  mic.stream = build_capture(
      host, *device, tx, muted, &mic_data_callback,
      [failed = mic.failed](const AudioStreamError& error) {
        diag_line("Mic stream error: " + error.message);
        if (error.terminal) failed->store(true);
      },
      std::move(report));
  if (!mic.stream) return mic;
  // A stream that fails to play is still returned with playing false, so live() reports false for
  // it.
  auto played = mic.stream->play();
  if (played) {
    mic.playing = true;
  } else {
    diag_line("Mic play: " + played.error());
  }
  return mic;
}

LoopbackStream open_loopback_stream(AudioHost& host, const AudioBlockSender& tx, const SharedFlag& muted,
                                    const std::optional<std::string>& name) {
  LoopbackStream loopback;
  auto device = choose_device(host, AudioDeviceKind::output, name);
  if (!device) return loopback;
  // Set before building, so the caller learns the chosen device even when no stream results.
  loopback.used_name = device->name;
  loopback.stream = build_capture(host, *device, tx, muted, &loopback_data_callback,
                                  [failed = loopback.failed](const AudioStreamError& error) {
                                    diag_line("Desktop loopback error: " + error.message);
                                    if (error.terminal) failed->store(true);
                                  });
  return loopback;
}

std::unique_ptr<RecordingStream> open_keepalive_stream(AudioHost& host) {
  auto device = host.default_output_device();
  if (!device) return nullptr;
  auto config = host.default_output_config(*device);
  if (!config || !usable(*config)) return nullptr;
  auto stream = host.build_output_stream(
      *device, *config, [](std::span<float> out) { std::fill(out.begin(), out.end(), 0.0f); },
      [](const AudioStreamError& error) { diag_line("Silent keepalive error: " + error.message); });
  if (!stream) return nullptr;
  // A failed play is only logged; the stream is still wrapped and returned.
  auto played = stream.value()->play();
  if (!played) diag_line("Silent keepalive play: " + played.error());
  return std::make_unique<KeepaliveStream>(std::move(stream).value());
}

}  // namespace vostrel
