/*
 * Implements AudioHost on the PulseAudio client library through pulse::Connection. Queries for
 * lists, defaults and configurations share one host-owned connection, which one caller at a time
 * holds through a QueryLease. Each stream instead opens a connection of its own, and closing the
 * stream tears that connection down. Monitor sources are hidden from the input lists and are
 * refused as microphones. A loopback of an output device records that sink's monitor source. A
 * failure that uses up a whole deadline makes later connects fail at once for a few seconds.
 */
#include "platform/linux/audio_host_pulse.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/linux/pulse_wrappers.h"

namespace vostrel {
namespace {

using pulse::Connection;
using pulse::Deadline;

// After a server that did not answer, later calls fail at once for this
// long, so a page's few queries in a row cost one deadline, not several.
constexpr std::chrono::seconds UNREACHABLE_MEMORY{3};
// 10 ms per capture fragment. At 48 kHz stereo float that is 480 frames of 8 bytes, 3840 bytes.
constexpr pa_usec_t CAPTURE_FRAGMENT_USEC = 10000;
constexpr const char* CLIENT_NAME = "Vostrel";

// Used when the context is still good but the wait ran out, so the failure is one of time rather
// than a server error text.
const char* NO_ANSWER = "the sound server did not answer in time";

struct DeviceInfo {
  AudioDevice device;
  StreamConfig config;
  // Set for sources that record a sink. These are dropped from input lists and refused as input
  // devices.
  bool is_monitor = false;
  std::string monitor_source;  // sinks: the source that records what they play
};

std::optional<std::string> text_or_none(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

DeviceInfo from_source(const pa_source_info& info) {
  DeviceInfo out;
  // A null name becomes an empty id, and a null description becomes no name.
  out.device = {info.name ? info.name : "", text_or_none(info.description), AudioDeviceKind::input};
  out.config = {info.sample_spec.channels, info.sample_spec.rate};
  out.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  return out;
}

DeviceInfo from_sink(const pa_sink_info& info) {
  DeviceInfo out;
  out.device = {info.name ? info.name : "", text_or_none(info.description), AudioDeviceKind::output};
  out.config = {info.sample_spec.channels, info.sample_spec.rate};
  // Empty when the sink has no monitor; build_input_stream then refuses it as a loopback.
  out.monitor_source = info.monitor_source_name ? info.monitor_source_name : "";
  return out;
}

// Gathers the answers of one info query (a list, or one device by name).
struct InfoQuery {
  // Set before the query is issued; on_info uses it to wake the waiting thread.
  Connection* connection;
  std::vector<DeviceInfo> items;
  bool done = false;
  bool failed = false;

  // Runs on the loop thread. A nonzero eol ends the query, and a negative one also marks it
  // failed. A conversion that throws, such as a failed allocation, is caught here so that no
  // exception crosses the C callback; it only marks the query failed. Every call ends with
  // notify() so that the waiter rechecks done.
  template <typename Info>
  static void on_info(const Info* info, int eol, void* self, DeviceInfo (*convert)(const Info&)) {
    auto* query = static_cast<InfoQuery*>(self);
    if (eol < 0) query->failed = true;
    if (eol != 0) {
      query->done = true;
    } else if (info) {
      try {
        query->items.push_back(convert(*info));
      } catch (...) {
        query->failed = true;
      }
    }
    query->connection->notify();
  }
  static void on_source(pa_context*, const pa_source_info* info, int eol, void* self) {
    on_info(info, eol, self, &from_source);
  }
  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    on_info(info, eol, self, &from_sink);
  }
};

enum class DeviceClass { source, sink };

// Every source or sink in the server's order; an error text when the query fails.
Result<std::vector<DeviceInfo>> list_devices(Connection& connection, DeviceClass which, Deadline deadline) {
  // Held while the operation is issued and while finish() waits for the done flag set by on_info.
  Connection::Lock lock(connection);
  InfoQuery query{&connection, {}};
  pa_operation* op =
      which == DeviceClass::source
          ? pa_context_get_source_info_list(connection.context(), &InfoQuery::on_source, &query)
          : pa_context_get_sink_info_list(connection.context(), &InfoQuery::on_sink, &query);
  // A false finish means either the deadline passed with the context still good, or the context
  // broke; the text chosen tells the caller which.
  if (!connection.finish(op, deadline, [&] { return query.done; })) {
    return fail(connection.context_good() ? std::string(NO_ANSWER) : connection.error_text());
  }
  // Reached when the server answered with an error or a conversion threw.
  if (query.failed) return fail(connection.error_text());
  return std::move(query.items);
}

std::optional<DeviceInfo> device_by_name(Connection& connection, DeviceClass which, const std::string& name,
                                         Deadline deadline) {
  Connection::Lock lock(connection);
  InfoQuery query{&connection, {}};
  pa_operation* op =
      which == DeviceClass::source
          ? pa_context_get_source_info_by_name(connection.context(), name.c_str(), &InfoQuery::on_source,
                                               &query)
          : pa_context_get_sink_info_by_name(connection.context(), name.c_str(), &InfoQuery::on_sink, &query);
  // A timeout, a server error (for instance an unknown name), and an empty answer all come back as
  // nullopt, so callers cannot tell them apart.
  if (!connection.finish(op, deadline, [&] { return query.done; })) return std::nullopt;
  if (query.failed || query.items.empty()) return std::nullopt;
  return std::move(query.items.front());
}

// The server's default sink or source name; empty when it has none.
std::string default_device_name(Connection& connection, DeviceClass which, Deadline deadline) {
  struct Names {
    Connection* connection;
    DeviceClass which;
    std::string name;
    bool done = false;
  } names{&connection, which, {}};
  Connection::Lock lock(connection);
  pa_operation* op = pa_context_get_server_info(
      connection.context(),
      [](pa_context*, const pa_server_info* info, void* self) {
        auto* names = static_cast<Names*>(self);
        const char* name = nullptr;
        if (info)
          name = names->which == DeviceClass::source ? info->default_source_name : info->default_sink_name;
        // Assigning the string may throw. The exception is swallowed here, but done is still set
        // so the wait ends with an empty name.
        try {
          if (name) names->name = name;
        } catch (...) {
        }
        names->done = true;
        names->connection->notify();
      },
      &names);
  // Empty on timeout or when the server names no default. default_device treats both as a failed
  // query.
  if (!connection.finish(op, deadline, [&] { return names.done; })) return {};
  return names.name;
}

// One stream with a connection (and so a loop thread) of its own: closing
// it stops that thread, so no callback outlives the close.
class PulseStream final : public AudioStream {
 public:
  enum class Kind { microphone, loopback, playback };

  // A stream whose connect fails is destroyed when this returns, and its destructor runs close().
  // The caller receives only the error text.
  static Result<std::unique_ptr<AudioStream>> create(std::unique_ptr<Connection> connection, Kind kind,
                                                     const std::string& device, StreamConfig config,
                                                     InputDataCallback input, OutputDataCallback output,
                                                     StreamErrorCallback error, Deadline deadline) {
    std::unique_ptr<PulseStream> stream(
        new PulseStream(std::move(connection), kind, std::move(input), std::move(output), std::move(error)));
    // The lock is released before a failed stream is destroyed.
    auto connected = stream->connect(device, config, deadline);
    if (!connected) return fail(connected.take_error());
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

  ~PulseStream() override { close(); }

  // Record streams already run from connect() on, and play() only lets their data through. A
  // playback stream was connected corked, so play() uncorks it and waits for the server's
  // acknowledgement.
  Status play() override {
    if (!connection_) return fail("the stream is closed");
    Connection::Lock lock(*connection_);
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(failure_text());
    if (kind_ != Kind::playback) {
      delivering_ = true;
      return {};
    }
    struct Ack {
      Connection* connection;
      bool done = false;
      bool success = false;
    } ack{connection_.get(), false, false};
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* self) {
          auto* ack = static_cast<Ack*>(self);
          ack->success = success != 0;
          ack->done = true;
          ack->connection->notify();
        },
        &ack);
    // The uncork gets a fresh deadline of its own, separate from the one used to build the stream.
    if (!connection_->finish(op, pulse::deadline_from_now(), [&] { return ack.done; }))
      return fail(failure_text());
    if (!ack.success) return fail(connection_->error_text());
    return {};
  }

  std::chrono::microseconds latency() const override { return latency_; }

  // Pending operations are cancelled and the stream's callbacks are cleared under the lock before
  // the connection is destroyed, so the loop thread cannot call back into this object. The
  // callbacks and the state they captured are dropped last. A second call returns at the first
  // check.
  void close() override {
    if (!connection_) return;
    {
      Connection::Lock lock(*connection_);
      if (move_check_) {
        pa_operation_cancel(move_check_);
        pa_operation_unref(move_check_);
        move_check_ = nullptr;
      }
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    // Destroying the connection stops its loop thread, so after this line no callback is running.
    connection_.reset();
    input_ = nullptr;
    output_ = nullptr;
    error_ = nullptr;
  }

 private:
  PulseStream(std::unique_ptr<Connection> connection, Kind kind, InputDataCallback input,
              OutputDataCallback output, StreamErrorCallback error)
      : connection_(std::move(connection)),
        kind_(kind),
        input_(std::move(input)),
        output_(std::move(output)),
        error_(std::move(error)) {}

  std::string failure_text() const {
    return connection_->context_good() ? std::string(NO_ANSWER) : connection_->error_text();
  }

  Status connect(const std::string& device, StreamConfig config, Deadline deadline) {
    Connection::Lock lock(*connection_);
    // The stream takes native-endian 32-bit floats, which is the format the callbacks' spans
    // expect.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<uint8_t>(config.channels)};
    // The channel count is checked on the uint16_t value before the narrowing cast. For example,
    // 300 would otherwise wrap to 44 channels and pass.
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return fail("unsupported stream configuration");
    }
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    const char* title = kind_ == Kind::microphone ? "Microphone"
                        : kind_ == Kind::loopback ? "System audio"
                                                  : "Keep-alive";
    stream_ = pa_stream_new(connection_->context(), title, &spec, &map);
    if (!stream_) return fail(connection_->error_text());
    // Registered before connecting, so that connect's wait is woken on every state change.
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);

    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // every field: the server's default
    int result = 0;
    // Playback starts corked, so the write callback fills no audible output until play() uncorks
    // it.
    if (kind_ == Kind::playback) {
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      result = pa_stream_connect_playback(stream_, device.c_str(), &attr, PA_STREAM_START_CORKED, nullptr,
                                          nullptr);
    } else {
      // Without short fragments the server hands over seconds at a time.
      attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(CAPTURE_FRAGMENT_USEC, &spec));
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      // Connected running, with its data dropped until play(): a record
      // stream started corked gets its first data only a second or more
      // after the uncork.
      int flags = PA_STREAM_ADJUST_LATENCY;
      // The loopback stays on its sink: the thread follows the default itself.
      if (kind_ == Kind::loopback) flags |= PA_STREAM_DONT_MOVE;
      // Only the microphone watches for moves; the loopback is pinned by DONT_MOVE instead.
      if (kind_ == Kind::microphone) pa_stream_set_moved_callback(stream_, &PulseStream::on_moved, this);
      result =
          pa_stream_connect_record(stream_, device.c_str(), &attr, static_cast<pa_stream_flags_t>(flags));
    }
    if (result < 0) return fail(connection_->error_text());
    pa_stream* stream = stream_;
    // Waits until the stream is ready or has reached a bad state. Running out of time leaves ready
    // false.
    const bool ready = connection_->wait(deadline, [stream] {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!ready) return fail(failure_text());
    // The state is bad, so the reason comes from the server's error text.
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(connection_->error_text());
    if (kind_ != Kind::playback) latency_ = source_latency(deadline);
    // From here on, failures and terminations go to the error callback instead of to connect's
    // result.
    running_ = true;
    return {};
  }

  // Lock held, stream ready: how long the source holds audio before this
  // stream gets it. A source with a fixed latency ignores the short
  // fragments asked for and hands over its whole latency at once; the
  // server reports that as the source's configured latency.
  std::chrono::microseconds source_latency(Deadline deadline) {
    struct Answer {
      Connection* connection;
      pa_usec_t latency = 0;
      bool done = false;
    } answer{connection_.get()};
    pa_operation* op = pa_context_get_source_info_by_index(
        connection_->context(), pa_stream_get_device_index(stream_),
        [](pa_context*, const pa_source_info* info, int eol, void* self) {
          auto* answer = static_cast<Answer*>(self);
          // The larger of the configured and current source latency. An error answer leaves it at
          // 0.
          if (eol == 0 && info) answer->latency = std::max(info->configured_latency, info->latency);
          if (eol != 0) answer->done = true;
          answer->connection->notify();
        },
        &answer);
    pa_usec_t latency = 0;
    if (connection_->finish(op, deadline, [&] { return answer.done; })) latency = answer.latency;
    // The fragment size is a floor. For example, 3840 bytes of 48 kHz stereo float is 10 ms.
    if (const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_)) {
      latency = std::max(latency, pa_bytes_to_usec(attr->fragsize, pa_stream_get_sample_spec(stream_)));
    }
    return std::chrono::microseconds(static_cast<int64_t>(latency));
  }

  // Loop thread, lock held. A terminal error is reported once.
  void report(const AudioStreamError& error) {
    if (terminal_) return;
    if (error.terminal) terminal_ = true;
    if (!error_) return;
    try {
      error_(error);
    } catch (...) {
    }
  }

  // Notifies first so that a connect() waiting on the state wakes. Failures that come before
  // running_ are left to connect to report.
  static void on_state(pa_stream* stream, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    self->connection_->notify();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // Only FAILED and TERMINATED are reported, and report() passes on at most one terminal error.
    if (self->running_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      self->report({true, self->connection_->error_text()});
    }
  }

  // Drains every readable fragment. Each peek is dropped even when nothing is delivered, which is
  // how data before play(), during a move check, or after a terminal error is thrown away.
  static void on_read(pa_stream* stream, size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // No data with a size is a hole in the stream: nothing to deliver.
      if (data && self->delivering_ && !self->discarding_ && !self->terminal_) self->deliver(data, bytes);
      pa_stream_drop(stream);
    }
  }

  void deliver(const void* data, size_t bytes) {
    try {
      // Division truncates, so trailing bytes that do not make a whole float are left out.
      const size_t count = bytes / sizeof(float);
      // The span needs float alignment. A misaligned fragment is first copied into scratch_, which
      // keeps its size between calls.
      if (reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
        input_(std::span<const float>(static_cast<const float*>(data), count));
      } else {
        scratch_.resize(count);
        std::memcpy(scratch_.data(), data, count * sizeof(float));
        input_(std::span<const float>(scratch_));
      }
    } catch (...) {
      // The buffer is lost; the next one is tried.
    }
  }

  // Fills what the server requested in whole frames. begin_write may offer a different size, so
  // bytes are cut to the request and then to a frame multiple. Example: stereo float has 8-byte
  // frames, so a request of 4100 writes 4096 bytes and leaves 4.
  static void on_write(pa_stream* stream, size_t requested, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const size_t frame = pa_frame_size(pa_stream_get_sample_spec(stream));
    while (frame > 0 && requested >= frame) {
      void* data = nullptr;
      size_t bytes = requested;
      if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data) return;
      bytes = std::min(bytes, requested);
      bytes -= bytes % frame;
      if (bytes == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      // Zeroed first, so a misaligned buffer (which skips the callback) or a throwing callback
      // still writes silence.
      std::memset(data, 0, bytes);
      if (reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
        try {
          self->output_(std::span<float>(static_cast<float*>(data), bytes / sizeof(float)));
        } catch (...) {
          std::memset(data, 0, bytes);
        }
      }
      if (pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      requested -= bytes;
    }
  }

  // The server moved the microphone stream (its source went away, or the
  // user moved it). Audio is held back until the new source is known not to
  // be a monitor: a monitor would record the system sound a second time.
  static void on_moved(pa_stream* stream, void* self_ptr) {
    // Delivery pauses at once. An earlier check still in flight is replaced by one for the new
    // source.
    auto* self = static_cast<PulseStream*>(self_ptr);
    self->discarding_ = true;
    if (self->move_check_) {
      pa_operation_cancel(self->move_check_);
      pa_operation_unref(self->move_check_);
    }
    self->move_check_ = pa_context_get_source_info_by_index(
        self->connection_->context(), pa_stream_get_device_index(stream), &PulseStream::on_moved_to, self);
  }

  // A single-device query calls back once with the device and again with eol set. The device call
  // decides the outcome: it resumes delivery for a real source or ends the stream for a monitor.
  // An error answer is also terminal, and the end-of-list call releases the pending operation.
  static void on_moved_to(pa_context*, const pa_source_info* info, int eol, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    if (eol == 0 && info) {
      if (info->monitor_of_sink == PA_INVALID_INDEX) {
        self->discarding_ = false;
      } else {
        self->report({true, "the input device is no longer available"});
      }
      return;
    }
    if (eol < 0) self->report({true, "the input device is no longer available"});
    if (self->move_check_) {
      pa_operation_unref(self->move_check_);
      self->move_check_ = nullptr;
    }
  }

  std::unique_ptr<Connection> connection_;
  const Kind kind_;
  InputDataCallback input_;
  OutputDataCallback output_;
  StreamErrorCallback error_;
  pa_stream* stream_ = nullptr;
  // The source query begun by on_moved; close() cancels it if it is still pending.
  pa_operation* move_check_ = nullptr;
  bool running_ = false;     // connected; later failures go to the error callback
  bool terminal_ = false;    // a terminal error was reported: nothing more is delivered
  bool delivering_ = false;  // play() was called on a record stream
  bool discarding_ = false;  // moved; the new source is not checked yet
  // Holds a copy of a fragment that is not float-aligned.
  std::vector<float> scratch_;
  std::chrono::microseconds latency_{0};  // of the source, for a record stream
};

class PulseAudioHost final : public AudioHost {
 public:
  // The right to use the query connection, until destroyed.
  class QueryLease {
   public:
    explicit QueryLease(PulseAudioHost& host) : host_(host) {}
    // Releases only a lease that was acquired, and wakes one waiting query.
    ~QueryLease() {
      if (!held_) return;
      {
        std::lock_guard lock(host_.query_mutex_);
        host_.query_busy_ = false;
      }
      host_.query_free_.notify_one();
    }
    QueryLease(const QueryLease&) = delete;
    QueryLease& operator=(const QueryLease&) = delete;

    // Waits for the query connection until the deadline. A false result makes the caller answer
    // NO_ANSWER without touching the connection.
    bool acquire(Deadline deadline) {
      std::unique_lock lock(host_.query_mutex_);
      if (!host_.query_free_.wait_until(lock, deadline, [&] { return !host_.query_busy_; })) return false;
      host_.query_busy_ = true;
      held_ = true;
      return true;
    }

   private:
    PulseAudioHost& host_;
    bool held_ = false;
  };

  // Monitor sources are filtered out in list(). Sinks are never marked as monitors, so every sink
  // is listed.
  Result<std::vector<AudioDevice>> input_devices() override { return list(DeviceClass::source); }
  Result<std::vector<AudioDevice>> output_devices() override { return list(DeviceClass::sink); }

  std::optional<AudioDevice> default_input_device() override {
    auto info = default_device(DeviceClass::source);
    // A monitor set as the server's default source is not offered as a microphone.
    if (!info || info->is_monitor) return std::nullopt;
    return std::move(info->device);
  }
  std::optional<AudioDevice> default_output_device() override {
    auto info = default_device(DeviceClass::sink);
    if (!info) return std::nullopt;
    return std::move(info->device);
  }

  Result<StreamConfig> default_input_config(const AudioDevice& device) override {
    // The id is looked up again each time, so a device that has gone away fails here.
    if (device.kind != AudioDeviceKind::input) return fail("not an input device");
    auto info = lookup(DeviceClass::source, device.id);
    if (!info || info->is_monitor) return fail("no such input device");
    return info->config;
  }
  Result<StreamConfig> default_output_config(const AudioDevice& device) override {
    if (device.kind != AudioDeviceKind::output) return fail("not an output device");
    auto info = lookup(DeviceClass::sink, device.id);
    if (!info) return fail("no such output device");
    return info->config;
  }

  // An output device means loopback. Its sink is looked up on the stream's own fresh connection,
  // and that sink's monitor source is recorded. Both steps share one deadline.
  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device, StreamConfig config,
                                                          InputDataCallback data,
                                                          StreamErrorCallback error) override {
    const Deadline deadline = pulse::deadline_from_now();
    auto connection = connect(deadline);
    if (!connection) return fail(connection.take_error());
    std::string source = device.id;
    auto kind = PulseStream::Kind::microphone;
    if (device.kind == AudioDeviceKind::output) {
      auto sink = device_by_name(**connection, DeviceClass::sink, device.id, deadline);
      if (!sink || sink->monitor_source.empty()) return fail("no such output device");
      source = sink->monitor_source;
      kind = PulseStream::Kind::loopback;
    }
    auto stream = PulseStream::create(std::move(connection).value(), kind, source, config, std::move(data),
                                      nullptr, std::move(error), deadline);
    // The stream failed. If it used up the deadline, later connects are held off for a while.
    if (!stream) note_failure(deadline);
    return stream;
  }

  Result<std::unique_ptr<AudioStream>> build_output_stream(const AudioDevice& device, StreamConfig config,
                                                           OutputDataCallback data,
                                                           StreamErrorCallback error) override {
    if (device.kind != AudioDeviceKind::output) return fail("not an output device");
    const Deadline deadline = pulse::deadline_from_now();
    auto connection = connect(deadline);
    if (!connection) return fail(connection.take_error());
    auto stream = PulseStream::create(std::move(connection).value(), PulseStream::Kind::playback, device.id,
                                      config, nullptr, std::move(data), std::move(error), deadline);
    if (!stream) note_failure(deadline);
    return stream;
  }

 private:
  Result<std::unique_ptr<Connection>> connect(Deadline deadline) {
    // unreachable_until_ holds steady_clock tick counts, so it is compared as a raw count.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now < unreachable_until_.load()) return fail(NO_ANSWER);
    auto connection = Connection::open(CLIENT_NAME, deadline);
    if (!connection) note_failure(deadline);
    return connection;
  }

  // The host's own connection for queries, held through `lease` (one query
  // at a time); made on first use and again after it has failed.
  Result<Connection*> query_connection(QueryLease& lease, Deadline deadline) {
    if (!lease.acquire(deadline)) return fail(NO_ANSWER);
    if (query_connection_) {
      // The context state is read under the connection's lock. A connection that has gone bad is
      // replaced by a fresh one.
      bool good = false;
      {
        Connection::Lock lock(*query_connection_);
        good = query_connection_->context_good();
      }
      if (good) return query_connection_.get();
      query_connection_.reset();
    }
    auto connection = connect(deadline);
    if (!connection) return fail(connection.take_error());
    query_connection_ = std::move(connection).value();
    return query_connection_.get();
  }

  // A failure that used up the whole deadline means the server hangs.
  void note_failure(Deadline deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) unreachable_until_.store((now + UNREACHABLE_MEMORY).time_since_epoch().count());
  }

  // Under a lease: a query that ran out of time leaves its connection
  // behind, and the next query connects afresh.
  void query_failed(Deadline deadline) {
    note_failure(deadline);
    if (std::chrono::steady_clock::now() >= deadline) query_connection_.reset();
  }

  Result<std::vector<AudioDevice>> list(DeviceClass which) {
    const Deadline deadline = pulse::deadline_from_now();
    QueryLease lease(*this);
    auto connection = query_connection(lease, deadline);
    if (!connection) return fail(connection.take_error());
    auto infos = list_devices(**connection, which, deadline);
    if (!infos) {
      query_failed(deadline);
      return fail(infos.take_error());
    }
    std::vector<AudioDevice> devices;
    for (auto& info : *infos) {
      if (!info.is_monitor) devices.push_back(std::move(info.device));
    }
    return devices;
  }

  // Two queries, the name and then the device, share one lease and one deadline. An empty name
  // counts as a failure.
  std::optional<DeviceInfo> default_device(DeviceClass which) {
    const Deadline deadline = pulse::deadline_from_now();
    QueryLease lease(*this);
    auto connection = query_connection(lease, deadline);
    if (!connection) return std::nullopt;
    const std::string name = default_device_name(**connection, which, deadline);
    if (name.empty()) {
      query_failed(deadline);
      return std::nullopt;
    }
    auto info = device_by_name(**connection, which, name, deadline);
    if (!info) query_failed(deadline);
    return info;
  }

  std::optional<DeviceInfo> lookup(DeviceClass which, const std::string& id) {
    const Deadline deadline = pulse::deadline_from_now();
    QueryLease lease(*this);
    auto connection = query_connection(lease, deadline);
    if (!connection) return std::nullopt;
    auto info = device_by_name(**connection, which, id, deadline);
    if (!info) query_failed(deadline);
    return info;
  }

  // steady_clock ticks; 0 = the server has not been found hanging.
  std::atomic<int64_t> unreachable_until_{0};
  // One query at a time uses the query connection; the others wait for it
  // until their own deadline.
  std::mutex query_mutex_;
  // Signalled by QueryLease's destructor when the lease is released.
  std::condition_variable query_free_;
  // True while a lease holds the query connection. It is read and written only under query_mutex_.
  bool query_busy_ = false;
  std::unique_ptr<Connection> query_connection_;  // used only under a lease
};

}  // namespace

// Nothing connects here; the first query or stream opens a connection.
std::unique_ptr<AudioHost> make_pulse_audio_host() {
  return std::make_unique<PulseAudioHost>();
}

}  // namespace vostrel
