#pragma once

// The device queries of the control-bar page: which microphones and output
// devices exist, and whether a default of each kind exists. No state: each
// call asks the host afresh. Never fail.

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/audio_host.h"

namespace vostrel {

struct AudioDeviceStatus {
  bool has_mic = false;
  bool has_speakers = false;
};

// {"has_mic": …, "has_speakers": …} in that order.
ordered_json serialize_audio_device_status(const AudioDeviceStatus& status);

// True when the text is empty or only Unicode white space (UTF-8).
bool is_blank_name(std::string_view name);

// The names of a device list: unreadable and blank names dropped, exact
// repeats dropped, order kept, names untrimmed.
std::vector<std::string> listed_device_names(const std::vector<AudioDevice>& devices);

std::vector<std::string> get_microphones(AudioHost& host);
std::vector<std::string> get_output_devices(AudioHost& host);
AudioDeviceStatus check_audio_devices(AudioHost& host);

}  // namespace vostrel
