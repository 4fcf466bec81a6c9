/*
 * Serves device lists, defaults and stream creation from a PulseAudio server. Queries share one
 * connection, made on first use and guarded by a lease so that one query uses it at a time while
 * the others wait until their own deadline. Each stream opens a connection of its own and hands it
 * to open_stream. A connection, stream or query that fails only once its whole deadline has passed
 * marks the server as hanging for UNREACHABLE_MEMORY, and during that span connect fails at once
 * with NO_ANSWER. A query that timed out also drops the shared connection, so the next query
 * reconnects.
 */
#include "platform/linux/pulse/audio_host_pulse.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/linux/pulse/pulse_device_queries.h"
#include "platform/linux/pulse/pulse_stream.h"
#include "platform/linux/pulse/pulse_wrappers.h"

namespace vostrel {
namespace {

using pulse::Connection;
using pulse::Deadline;
using pulse::DeviceClass;
using pulse::DeviceInfo;
using pulse::NO_ANSWER;

// After a server that did not answer, later calls fail at once for this
// long, so a page's few queries in a row cost one deadline, not several.
constexpr std::chrono::seconds UNREACHABLE_MEMORY{3};
constexpr const char* CLIENT_NAME = "Vostrel";

class PulseAudioHost final : public AudioHost {
 public:
  // The right to use the query connection, until destroyed.
  class QueryLease {
   public:
    explicit QueryLease(PulseAudioHost& host) : host_(host) {}
    // Only a lease whose acquire succeeded clears the busy flag. The flag is cleared under the
    // mutex, and the notify comes after the unlock, waking one waiting acquire.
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

    bool acquire(Deadline deadline) {
      std::unique_lock lock(host_.query_mutex_);
      // Waits until no other lease holds the connection or the deadline passes. On timeout held_
      // stays false, so the destructor releases nothing.
      if (!host_.query_free_.wait_until(lock, deadline, [&] { return !host_.query_busy_; })) return false;
      host_.query_busy_ = true;
      held_ = true;
      return true;
    }

   private:
    PulseAudioHost& host_;
    bool held_ = false;
  };

  Result<std::vector<AudioDevice>> input_devices() override { return list(DeviceClass::source); }
  Result<std::vector<AudioDevice>> output_devices() override { return list(DeviceClass::sink); }

  std::optional<AudioDevice> default_input_device() override {
    auto info = default_device(DeviceClass::source);
    // A monitor set as the default source is reported as no default input, which matches
    // input_devices leaving monitors out.
    if (!info || info->is_monitor) return std::nullopt;
    return std::move(info->device);
  }
  std::optional<AudioDevice> default_output_device() override {
    auto info = default_device(DeviceClass::sink);
    if (!info) return std::nullopt;
    return std::move(info->device);
  }

  Result<StreamConfig> default_input_config(const AudioDevice& device) override {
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

  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device, StreamConfig config,
                                                          InputDataCallback data,
                                                          StreamErrorCallback error) override {
    const Deadline deadline = pulse::deadline_from_now();
    auto connection = connect(deadline);
    if (!connection) return fail(connection.take_error());
    std::string source = device.id;
    auto kind = pulse::StreamKind::microphone;
    // An input device is recorded by its own name. For an output device the stream records the
    // sink's monitor source instead, which is looked up on the stream's new connection under the
    // same deadline.
    if (device.kind == AudioDeviceKind::output) {
      auto sink = pulse::device_by_name(**connection, DeviceClass::sink, device.id, deadline);
      if (!sink || sink->monitor_source.empty()) return fail("no such output device");
      source = sink->monitor_source;
      kind = pulse::StreamKind::loopback;
    }
    auto stream = pulse::open_stream(std::move(connection).value(), kind, source, config, std::move(data),
                                      nullptr, std::move(error), deadline);
    // note_failure marks the server as hanging only when the deadline has already passed, so a
    // quick refusal such as a bad configuration does not block later calls.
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
    auto stream = pulse::open_stream(std::move(connection).value(), pulse::StreamKind::playback, device.id,
                                      config, nullptr, std::move(data), std::move(error), deadline);
    if (!stream) note_failure(deadline);
    return stream;
  }

 private:
  Result<std::unique_ptr<Connection>> connect(Deadline deadline) {
    // The comparison uses raw steady_clock tick counts, the same unit that note_failure stores in
    // unreachable_until_.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now < unreachable_until_.load()) return fail(NO_ANSWER);
    auto connection = Connection::open(CLIENT_NAME, deadline);
    if (!connection) note_failure(deadline);
    return connection;
  }

  // The host's own connection for queries, held through `lease` (one query
  // at a time); made on first use and again after it has failed.
  Result<Connection*> query_connection(QueryLease& lease, Deadline deadline) {
    // The lease is taken before the connection is checked or replaced, so only one caller reads or
    // resets query_connection_ at a time.
    if (!lease.acquire(deadline)) return fail(NO_ANSWER);
    if (query_connection_) {
      bool good = false;
      {
        // The context state is read under the connection's lock. A connection that has gone bad is
        // dropped and a new one is made under the same deadline.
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
    // For example, a deadline T that is reached at T+0.1 s blocks connects until T+3.1 s. A
    // failure that comes before the deadline stores nothing.
    if (now >= deadline) unreachable_until_.store((now + UNREACHABLE_MEMORY).time_since_epoch().count());
  }

  // Under a lease: a query that ran out of time leaves its connection
  // behind, and the next query connects afresh.
  void query_failed(Deadline deadline) {
    note_failure(deadline);
    // A query that failed before its deadline, with an error answer, keeps the connection for the
    // next lease.
    if (std::chrono::steady_clock::now() >= deadline) query_connection_.reset();
  }

  Result<std::vector<AudioDevice>> list(DeviceClass which) {
    const Deadline deadline = pulse::deadline_from_now();
    QueryLease lease(*this);
    auto connection = query_connection(lease, deadline);
    if (!connection) return fail(connection.take_error());
    auto infos = pulse::list_devices(**connection, which, deadline);
    if (!infos) {
      query_failed(deadline);
      return fail(infos.take_error());
    }
    std::vector<AudioDevice> devices;
    for (auto& info : *infos) {
      // Monitor sources are left out. from_sink never sets is_monitor, so every sink is kept.
      if (!info.is_monitor) devices.push_back(std::move(info.device));
    }
    return devices;
  }

  std::optional<DeviceInfo> default_device(DeviceClass which) {
    const Deadline deadline = pulse::deadline_from_now();
    QueryLease lease(*this);
    auto connection = query_connection(lease, deadline);
    if (!connection) return std::nullopt;
    const std::string name = pulse::default_device_name(**connection, which, deadline);
    // An empty name stands both for no default and for a query that failed or timed out.
    // query_failed drops the connection only in the timeout case.
    if (name.empty()) {
      query_failed(deadline);
      return std::nullopt;
    }
    // The default's full info is fetched on the same lease and connection, within what remains of
    // the same deadline.
    auto info = pulse::device_by_name(**connection, which, name, deadline);
    if (!info) query_failed(deadline);
    return info;
  }

  std::optional<DeviceInfo> lookup(DeviceClass which, const std::string& id) {
    const Deadline deadline = pulse::deadline_from_now();
    QueryLease lease(*this);
    auto connection = query_connection(lease, deadline);
    if (!connection) return std::nullopt;
    auto info = pulse::device_by_name(**connection, which, id, deadline);
    if (!info) query_failed(deadline);
    return info;
  }

  // steady_clock ticks; 0 = the server has not been found hanging.
  std::atomic<int64_t> unreachable_until_{0};
  // One query at a time uses the query connection; the others wait for it
  // until their own deadline.
  std::mutex query_mutex_;
  std::condition_variable query_free_;
  bool query_busy_ = false;
  std::unique_ptr<Connection> query_connection_;  // used only under a lease
};

}  // namespace

// No connection is made here. The first query or stream opens one, so a host made while no server
// is running starts working once a server appears.
std::unique_ptr<AudioHost> make_pulse_audio_host() {
  return std::make_unique<PulseAudioHost>();
}

}  // namespace vostrel
