#pragma once

// The device queries of the PulseAudio host, on a connection whose lock the
// caller does not hold: every source or sink, one of them by name, and the
// server's default of each kind.

#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.h"
#include "platform/linux/pulse/pulse_wrappers.h"

namespace vostrel::pulse {

inline constexpr const char* NO_ANSWER = "the sound server did not answer in time";

struct DeviceInfo {
  AudioDevice device;
  StreamConfig config;
  bool is_monitor = false;
  std::string monitor_source;  // sinks: the source that records what they play
};

enum class DeviceClass { source, sink };

// Every source or sink in the server's order; an error text when the query fails.
Result<std::vector<DeviceInfo>> list_devices(Connection& connection, DeviceClass which, Deadline deadline);

// One source or sink by its name; none when it is not there or the server does not answer.
std::optional<DeviceInfo> device_by_name(Connection& connection, DeviceClass which, const std::string& name,
                                         Deadline deadline);

// The server's default sink or source name; empty when it has none.
std::string default_device_name(Connection& connection, DeviceClass which, Deadline deadline);

}  // namespace vostrel::pulse
