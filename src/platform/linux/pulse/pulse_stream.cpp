#include "platform/linux/pulse/pulse_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "common/capture_clock.h"
#include "platform/linux/pulse/pulse_device_queries.h"

namespace vostrel::pulse {
namespace {

constexpr pa_usec_t CAPTURE_FRAGMENT_USEC = 10000;
// How often a monitor asks for the server's timing (see monitor_delay):
// at a random instant in each such span.
constexpr pa_usec_t MONITOR_TIMING_USEC = 30000;

// One stream with a connection (and so a loop thread) of its own: closing
// it stops that thread, so no callback outlives the close.
class PulseStream final : public AudioStream {
 public:
  using Kind = StreamKind;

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
    if (!connection_->finish(op, pulse::deadline_from_now(), [&] { return ack.done; }))
      return fail(failure_text());
    if (!ack.success) return fail(connection_->error_text());
    return {};
  }

  std::chrono::microseconds latency() const override { return std::chrono::microseconds(latency_.load()); }

  void close() override {
    if (!connection_) return;
    {
      Connection::Lock lock(*connection_);
      drop_move_check(true);
      if (timing_timer_) {
        connection_->api()->time_free(timing_timer_);
        timing_timer_ = nullptr;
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
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<uint8_t>(config.channels)};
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
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);

    pa_buffer_attr attr = default_buffer_attr();
    int result = 0;
    if (kind_ == Kind::playback) {
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      result = pa_stream_connect_playback(stream_, device.c_str(), &attr, PA_STREAM_START_CORKED, nullptr,
                                          nullptr);
    } else {
      attr = capture_buffer_attr(spec);
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      // Connected running, with its data dropped until play(): a record
      // stream started corked gets its first data only a second or more
      // after the uncork.
      // Timing kept current, so each read can tell when its audio was captured.
      int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE;
      // The loopback stays on its sink: the thread follows the default itself.
      if (kind_ == Kind::loopback) flags |= PA_STREAM_DONT_MOVE;
      if (kind_ == Kind::microphone) pa_stream_set_moved_callback(stream_, &PulseStream::on_moved, this);
      result =
          pa_stream_connect_record(stream_, device.c_str(), &attr, static_cast<pa_stream_flags_t>(flags));
    }
    if (result < 0) return fail(connection_->error_text());
    pa_stream* stream = stream_;
    const bool ready = connection_->wait(deadline, [stream] {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!ready) return fail(failure_text());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(connection_->error_text());
    if (kind_ != Kind::playback) latency_ = source_latency(deadline).count();
    capture_clock_ = CaptureClock(spec.rate, kind_ == Kind::loopback);
    if (kind_ == Kind::loopback) {
      timing_timer_ = pa_context_rttime_new(connection_->context(), pa_rtclock_now() + next_timing_usec(),
                                            &PulseStream::on_timing_timer, this);
    }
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
          if (eol == 0 && info) answer->latency = std::max(info->configured_latency, info->latency);
          if (eol != 0) answer->done = true;
          answer->connection->notify();
        },
        &answer);
    pa_usec_t latency = 0;
    if (connection_->finish(op, deadline, [&] { return answer.done; })) latency = answer.latency;
    return with_fragment(latency);
  }

  // Lock held: a source's latency, or the stream's fragment when that is longer.
  std::chrono::microseconds with_fragment(pa_usec_t latency) const {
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

  static void on_state(pa_stream* stream, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    self->connection_->notify();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (self->running_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      self->report({true, self->connection_->error_text()});
    }
  }

  // Everything readable goes out as one buffer: a stream that was not read
  // for a while (the process was stopped) finds seconds of audio waiting in
  // 10 ms fragments, and one buffer per fragment would overflow the
  // mixer's queue and lose most of them. Every frame read counts for the
  // capture clock, those dropped and the holes too: they are the source's
  // time all the same.
  static void on_read(pa_stream* stream, size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    self->pending_.clear();
    size_t read = 0;
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
      read += bytes;
      // No data with a size is a hole in the stream: nothing to deliver.
      if (data && self->delivering_ && !self->discarding_ && !self->terminal_) self->gather(data, bytes);
      pa_stream_drop(stream);
    }
    if (read == 0 || self->discarding_) return;
    const auto captured_at = self->captured_at(read / pa_frame_size(pa_stream_get_sample_spec(stream)));
    if (!self->pending_.empty()) self->deliver(captured_at);
  }

  void gather(const void* data, size_t bytes) {
    try {
      const size_t count = bytes / sizeof(float);
      const size_t at = pending_.size();
      pending_.resize(at + count);
      std::memcpy(pending_.data() + at, data, count * sizeof(float));
    } catch (...) {
      // Out of memory: this fragment is lost.
    }
  }

  // Loop thread, lock held, after everything readable was taken: when the
  // newest of the `frames` frames just read was captured. Only a monitor
  // adds the server's delay (its sink plays the audio later still); the
  // capture clock times every other source by its arrivals alone.
  CaptureInstant captured_at(uint64_t frames) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const std::optional<std::chrono::nanoseconds> reported =
        kind_ == Kind::loopback ? monitor_delay(now) : std::nullopt;
    return capture_clock_.read(now, frames, reported);
  }

  // A monitor's delay for the newest frame read, from the server's last
  // timing update as it stands: the frame at the update's write index is
  // heard the sink's latency after the update, and each frame read since
  // the update (or still unread) counts at the stream's rate. Libpulse's
  // interpolated latency smooths the updates instead, and strayed up to
  // 3 ms from this over a recording's first seconds and back: the system
  // sound stood that much late of the picture. An update is asked for
  // every 30 ms or so (on_timing_timer): the server's own come 1.5 s apart,
  // and one reading then stood for all of them. None without an update.
  std::optional<std::chrono::nanoseconds> monitor_delay(std::chrono::nanoseconds now) {
    const pa_timing_info* info = pa_stream_get_timing_info(stream_);
    if (!info || info->write_index_corrupt || info->read_index_corrupt) return std::nullopt;
    using std::chrono::microseconds;
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const auto updated = std::chrono::seconds(info->timestamp.tv_sec) + microseconds(info->timestamp.tv_usec);
    const pa_sample_spec& spec = *pa_stream_get_sample_spec(stream_);
    const auto frame_bytes = static_cast<int64_t>(pa_frame_size(&spec));
    // Negative: read past the update's write index.
    const int64_t unread_frames = (info->write_index - info->read_index) / frame_bytes;
    const std::chrono::nanoseconds unread(unread_frames * 1'000'000'000 / static_cast<int64_t>(spec.rate));
    const std::chrono::nanoseconds heard = now - (wall - updated) +
                                           microseconds(static_cast<int64_t>(info->sink_usec)) -
                                           microseconds(static_cast<int64_t>(info->source_usec)) - unread;
    return now - heard;
  }

  // A monitor asks for the server's timing on a timer of its own, each time
  // at a random point of the next span: asked right after a read, the
  // readings kept one phase against the sink's blocks, and stood a block
  // late for seconds at a time (a whole recording's start). One request at
  // a time: a server that stops answering is not sent more and more.
  static void on_timing_timer(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    if (!self->timing_asked_ && self->stream_ && pa_stream_get_state(self->stream_) == PA_STREAM_READY) {
      if (pa_operation* op = pa_stream_update_timing_info(self->stream_, &PulseStream::on_timing, self)) {
        self->timing_asked_ = true;
        pa_operation_unref(op);
      }
    }
    pa_context_rttime_restart(self->connection_->context(), event,
                              pa_rtclock_now() + self->next_timing_usec());
  }

  // Not called once the stream is disconnected: its requests are cancelled.
  static void on_timing(pa_stream*, int, void* self_ptr) {
    static_cast<PulseStream*>(self_ptr)->timing_asked_ = false;
  }

  pa_usec_t next_timing_usec() { return MONITOR_TIMING_USEC / 2 + timing_jitter_() % MONITOR_TIMING_USEC; }

  void deliver(CaptureInstant captured_at) {
    try {
      input_(std::span<const float>(pending_), captured_at);
    } catch (...) {
      // The buffer is lost; the next one is tried.
    }
  }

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

  // Every field: the server's default.
  static pa_buffer_attr default_buffer_attr() {
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    return attr;
  }

  // Without short fragments the server hands over seconds at a time. The
  // server fits them to the source (a source that holds seconds back gets
  // fragments as long), and only when they are asked for.
  static pa_buffer_attr capture_buffer_attr(const pa_sample_spec& spec) {
    pa_buffer_attr attr = default_buffer_attr();
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(CAPTURE_FRAGMENT_USEC, &spec));
    return attr;
  }

  // The server moved the microphone stream (its source went away, or the
  // user moved it). Audio is held back until the new source is known not to
  // be a monitor: a monitor would record the system sound a second time.
  static void on_moved(pa_stream* stream, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    self->discarding_ = true;
    self->drop_move_check(true);
    self->move_check_ = pa_context_get_source_info_by_index(
        self->connection_->context(), pa_stream_get_device_index(stream), &PulseStream::on_moved_to, self);
  }

  static void on_moved_to(pa_context*, const pa_source_info* info, int eol, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    if (eol == 0 && info) {
      if (info->monitor_of_sink == PA_INVALID_INDEX) {
        // The new source's latency holds from its first audio on: one that
        // hands over seconds at once does so on this stream too.
        self->latency_ = self->with_fragment(std::max(info->configured_latency, info->latency)).count();
        // The fragments are asked for again, to fit the new source: those
        // fitted to the old one stay otherwise. Moved from a streamed source
        // to one that hands over seconds at once, a block came in hundreds
        // of short fragments, a buffer each, and overflowed the mixer's
        // queue; moved the other way, a streamed source came seconds at a
        // time.
        const pa_buffer_attr attr = capture_buffer_attr(*pa_stream_get_sample_spec(self->stream_));
        if (pa_operation* op = pa_stream_set_buffer_attr(self->stream_, &attr, nullptr, nullptr)) {
          pa_operation_unref(op);
        }
        // The new source has a count and a clock of its own.
        self->capture_clock_.restart();
        self->discarding_ = false;
      } else {
        self->report({true, "the input device is no longer available"});
      }
      return;
    }
    if (eol < 0) self->report({true, "the input device is no longer available"});
    self->drop_move_check(false);  // the check has ended: nothing to cancel
  }

  // Lock held: lets go of the source check of a moved stream; a check still
  // under way is cancelled first, so its callback does not run.
  void drop_move_check(bool cancel) {
    if (!move_check_) return;
    if (cancel) pa_operation_cancel(move_check_);
    pa_operation_unref(move_check_);
    move_check_ = nullptr;
  }

  std::unique_ptr<Connection> connection_;
  const Kind kind_;
  InputDataCallback input_;
  OutputDataCallback output_;
  StreamErrorCallback error_;
  pa_stream* stream_ = nullptr;
  pa_operation* move_check_ = nullptr;
  bool running_ = false;     // connected; later failures go to the error callback
  bool terminal_ = false;    // a terminal error was reported: nothing more is delivered
  bool delivering_ = false;  // play() was called on a record stream
  bool discarding_ = false;  // moved; the new source is not checked yet
  std::vector<float> pending_;  // what one read callback gathered
  // A monitor's timer for the server's timing, and the randomness of its spans.
  pa_time_event* timing_timer_ = nullptr;
  bool timing_asked_ = false;  // a request is on its way
  std::minstd_rand timing_jitter_{
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  // The frames read so far and when they were captured; a loopback reads a
  // monitor, whose audio is heard later than it arrives.
  CaptureClock capture_clock_{0, false};
  // Of the source, for a record stream, in microseconds; the source's
  // thread sets it again when the stream is moved.
  std::atomic<int64_t> latency_{0};
};

}  // namespace

Result<std::unique_ptr<AudioStream>> open_stream(std::unique_ptr<Connection> connection, StreamKind kind,
                                                 const std::string& device, StreamConfig config,
                                                 InputDataCallback input, OutputDataCallback output,
                                                 StreamErrorCallback error, Deadline deadline) {
  return PulseStream::create(std::move(connection), kind, device, config, std::move(input), std::move(output),
                             std::move(error), deadline);
}

}  // namespace vostrel::pulse
