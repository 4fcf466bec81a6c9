/*
 * A fake audio host: the test adds devices, picks defaults and switches failures on, and the host
 * answers enumeration, configuration and stream-building calls from that script under one mutex.
 * Each built stream gets a ScriptedStreamCore holding its callbacks, shared between the returned
 * Handle and the host's streams list. The test drives a core with deliver, pull and report, or
 * start with threads on spawns a thread that delivers by itself. Closing through the Handle, or
 * destroying it, joins that thread and drops the callbacks, after which the core ignores
 * deliveries.
 */
#pragma once

// An audio host whose devices, defaults and failures the test scripts, with
// a log of every call that changes something. Streams deliver data only when
// the test says so, or (with stream threads on) from a thread of their own
// while they play, the way a real host does.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_host.h"

namespace vostrel::testing {

struct ScriptedDevice {
  // By default a device has 2 channels at 48000 and configures, builds and plays; each flag makes
  // one of those steps fail.
  ScriptedDevice(std::string id_, std::optional<std::string> name_, AudioDeviceKind kind_,
                 StreamConfig config_ = {2, 48000}, bool config_fails_ = false, bool build_fails_ = false,
                 std::optional<std::string> play_error_ = std::nullopt)
      : id(std::move(id_)),
        name(std::move(name_)),
        kind(kind_),
        config(config_),
        config_fails(config_fails_),
        build_fails(build_fails_),
        play_error(std::move(play_error_)) {}

  std::string id;
  std::optional<std::string> name;
  AudioDeviceKind kind = AudioDeviceKind::input;
  StreamConfig config{2, 48000};
  bool config_fails = false;
  bool build_fails = false;
  // When set, play fails with this text on streams built for this device and the stream never
  // starts.
  std::optional<std::string> play_error;
};

// What a built stream shares between its handle and the host's record.
class ScriptedStreamCore {
 public:
  ScriptedStreamCore(std::string device_id, StreamConfig config, InputDataCallback input,
                     OutputDataCallback output, StreamErrorCallback error)
      : device_id(std::move(device_id)),
        config(config),
        input_(std::move(input)),
        output_(std::move(output)),
        error_(std::move(error)) {}
  // Destruction closes, so the stream thread is joined before the callbacks and the mutex are
  // destroyed.
  ~ScriptedStreamCore() { close(); }

  const std::string device_id;
  const StreamConfig config;

  bool playing() const { return playing_; }
  bool closed() const { return closed_; }

  // Hands one buffer to the data callback, as the stream thread would.
  // Ignored unless the stream plays.
  void deliver(std::span<const float> samples) {
    // The mutex keeps delivery from overlapping close, so once close returns no callback is
    // running or will run.
    std::lock_guard lock(callback_mutex_);
    if (playing_ && !closed_ && input_) input_(samples, std::nullopt);
  }
  // Asks the playback callback to fill `samples` values.
  std::vector<float> pull(size_t samples) {
    // Values start at 1.0, so on a stream that is not playing pull(4) returns four 1.0s; a
    // callback that writes nothing leaves them too.
    std::vector<float> out(samples, 1.0f);
    std::lock_guard lock(callback_mutex_);
    if (playing_ && !closed_ && output_) output_(out);
    return out;
  }
  void report(const AudioStreamError& error) {
    std::lock_guard lock(callback_mutex_);
    // Errors reach the callback even when the stream is not playing, but never after close.
    if (!closed_ && error_) error_(error);
  }

  void start(bool with_thread) {
    playing_ = true;
    // A repeat start, or one without a thread, only sets playing; a core never runs more than one
    // thread.
    if (!with_thread || thread_.joinable()) return;
    thread_ = std::thread([this] {
      // Each cycle hands channels times 480 values, e.g. 960 for 2 channels, all 0.25, then sleeps
      // about 1 ms.
      const std::vector<float> buffer(config.channels * 480u, 0.25f);
      while (!stop_thread_) {
        deliver(buffer);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  // Stops the thread, then drops the callbacks and their state.
  void close() {
    // The thread is stopped and joined before taking the mutex, because its deliver takes the same
    // mutex; joining while holding it would deadlock.
    stop_thread_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(callback_mutex_);
    closed_ = true;
    playing_ = false;
    // Dropping the callbacks releases what they captured even though the host's streams list still
    // holds the core.
    input_ = nullptr;
    output_ = nullptr;
    error_ = nullptr;
  }

 private:
  std::mutex callback_mutex_;
  InputDataCallback input_;
  OutputDataCallback output_;
  StreamErrorCallback error_;
  std::atomic<bool> playing_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> stop_thread_{false};
  std::thread thread_;
};

class ScriptedAudioHost final : public AudioHost {
 public:
  void add_device(ScriptedDevice device) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
  }
  void remove_device(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Streams already built on the device keep working; later lookups, configs and builds no
    // longer find it.
    std::erase_if(devices_, [&](const ScriptedDevice& d) { return d.id == id; });
  }
  // The default may name a missing device or one of the other kind; the default lookup then
  // reports none.
  void set_default_input(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    default_input_ = std::move(id);
  }
  void set_default_output(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    default_output_ = std::move(id);
  }
  void set_lists_fail(bool fail) {
    std::lock_guard lock(mutex_);
    lists_fail_ = fail;
  }
  void set_stream_threads(bool on) {
    std::lock_guard lock(mutex_);
    stream_threads_ = on;
  }

  // "build input <id>", "build output <id>", "play <id>", "close <id>".
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::shared_ptr<ScriptedStreamCore>> streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
  }
  size_t default_output_queries() const {
    std::lock_guard lock(mutex_);
    return default_output_queries_;
  }

  Result<std::vector<AudioDevice>> input_devices() override { return list(AudioDeviceKind::input); }
  Result<std::vector<AudioDevice>> output_devices() override { return list(AudioDeviceKind::output); }

  std::optional<AudioDevice> default_input_device() override {
    std::lock_guard lock(mutex_);
    return find(default_input_, AudioDeviceKind::input);
  }
  std::optional<AudioDevice> default_output_device() override {
    std::lock_guard lock(mutex_);
    // Every query is counted, including ones that find no device.
    ++default_output_queries_;
    return find(default_output_, AudioDeviceKind::output);
  }
  Result<StreamConfig> default_input_config(const AudioDevice& device) override {
    return config(device, AudioDeviceKind::input);
  }
  Result<StreamConfig> default_output_config(const AudioDevice& device) override {
    return config(device, AudioDeviceKind::output);
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device, StreamConfig config,
                                                          InputDataCallback data,
                                                          StreamErrorCallback error) override {
    return build("input", device, config, std::move(data), nullptr, std::move(error));
  }
  Result<std::unique_ptr<AudioStream>> build_output_stream(const AudioDevice& device, StreamConfig config,
                                                           OutputDataCallback data,
                                                           StreamErrorCallback error) override {
    // A device that is not an output fails here, before the build is logged, so it leaves no
    // "build output" entry.
    if (device.kind != AudioDeviceKind::output) return fail("not an output device");
    return build("output", device, config, nullptr, std::move(data), std::move(error));
  }

 private:
  class Handle final : public AudioStream {
   public:
    Handle(ScriptedAudioHost& host, std::shared_ptr<ScriptedStreamCore> core,
           std::optional<std::string> play_error, bool with_thread)
        : host_(host),
          core_(std::move(core)),
          play_error_(std::move(play_error)),
          with_thread_(with_thread) {}
    ~Handle() override { close(); }
    Status play() override {
      // Logged before the scripted error, so a failed play still shows "play <id>".
      host_.record("play " + core_->device_id);
      if (play_error_) return fail(*play_error_);
      core_->start(with_thread_);
      return {};
    }
    void close() override {
      // The flag makes close idempotent: an explicit close followed by destruction logs "close
      // <id>" once.
      if (closed_) return;
      closed_ = true;
      core_->close();
      host_.record("close " + core_->device_id);
    }

   private:
    // The host is held by reference and must outlive every handle, since play and close write to
    // its log.
    ScriptedAudioHost& host_;
    std::shared_ptr<ScriptedStreamCore> core_;
    std::optional<std::string> play_error_;
    bool with_thread_;
    bool closed_ = false;
  };

  // Handles call this without holding mutex_, so it locks by itself.
  void record(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
  }

  // Callers hold mutex_; the pointer points into devices_ and is valid only until that list
  // changes.
  const ScriptedDevice* find_device(const std::string& id) const {
    for (const auto& d : devices_)
      if (d.id == id) return &d;
    return nullptr;
  }

  std::optional<AudioDevice> find(const std::optional<std::string>& id, AudioDeviceKind kind) const {
    // Returns none when no default is set, the id is unknown or the device is of the other kind.
    if (!id) return std::nullopt;
    const ScriptedDevice* d = find_device(*id);
    if (!d || d->kind != kind) return std::nullopt;
    return AudioDevice{d->id, d->name, d->kind};
  }

  Result<std::vector<AudioDevice>> list(AudioDeviceKind kind) {
    std::lock_guard lock(mutex_);
    // While set, both input and output listing fail, but defaults and configs still answer.
    if (lists_fail_) return fail("enumeration failed");
    std::vector<AudioDevice> out;
    for (const auto& d : devices_)
      if (d.kind == kind) out.push_back({d.id, d.name, d.kind});
    return out;
  }

  Result<StreamConfig> config(const AudioDevice& device, AudioDeviceKind kind) {
    std::lock_guard lock(mutex_);
    const ScriptedDevice* d = find_device(device.id);
    // Fails for an unknown id and for a device asked for as the other kind.
    if (!d || d->kind != kind) return fail("no such device");
    if (d->config_fails) return fail("no configuration");
    return d->config;
  }

  Result<std::unique_ptr<AudioStream>> build(const char* what, const AudioDevice& device, StreamConfig config,
                                             InputDataCallback input, OutputDataCallback output,
                                             StreamErrorCallback error) {
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so a failed build still appears in the log.
    log_.push_back(std::string("build ") + what + " " + device.id);
    const ScriptedDevice* d = find_device(device.id);
    // On failure the moved-in callbacks are destroyed with the call and nothing is added to
    // streams_.
    if (!d || d->build_fails) return fail("cannot build");
    auto core = std::make_shared<ScriptedStreamCore>(device.id, config, std::move(input), std::move(output),
                                                     std::move(error));
    streams_.push_back(core);
    // The play error and the thread setting are copied into the handle now, so changing the device
    // or the host later does not affect this stream.
    return std::unique_ptr<AudioStream>(
        std::make_unique<Handle>(*this, core, d->play_error, stream_threads_));
  }

  mutable std::mutex mutex_;
  std::vector<ScriptedDevice> devices_;
  std::optional<std::string> default_input_;
  std::optional<std::string> default_output_;
  bool lists_fail_ = false;
  bool stream_threads_ = false;
  size_t default_output_queries_ = 0;
  std::vector<std::string> log_;
  std::vector<std::shared_ptr<ScriptedStreamCore>> streams_;
};

}  // namespace vostrel::testing
