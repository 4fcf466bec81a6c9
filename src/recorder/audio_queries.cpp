/*
 * Answers the device queries. It serializes whether default devices exist and lists device names
 * with absent, blank and repeated names dropped. Blankness is judged by decoding UTF-8 one code
 * point at a time. Any malformed sequence ends the check with "not blank", so such a name stays
 * listed. A failed host enumeration yields an empty list rather than an error.
 */
#include "recorder/audio_queries.h"

#include <algorithm>
#include <cstdint>

namespace vostrel {
namespace {

// Matches the code points Unicode lists as White_Space, so a name made only of ideographic spaces
// (U+3000) counts as blank.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one UTF-8 sequence at `pos`; false when the bytes there are not
// well-formed UTF-8 (such a name is not blank).
bool next_code_point(std::string_view text, size_t& pos, char32_t& out) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(pos);
  size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    length = 1;
    value = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return false;
  }
  // A sequence cut off by the end of the text counts as malformed.
  if (pos + length > text.size()) return false;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return false;
    value = (value << 6) | (byte(pos + i) & 0x3F);
  }
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values past U+10FFFF and surrogates; for example bytes C0 80 decode to
  // 0 with length 2, below 0x80, so they fail.
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  pos += length;
  out = value;
  return true;
}

}  // namespace

ordered_json serialize_audio_device_status(const AudioDeviceStatus& status) {
  ordered_json out = ordered_json::object();
  out["has_mic"] = status.has_mic;
  out["has_speakers"] = status.has_speakers;
  return out;
}

bool is_blank_name(std::string_view name) {
  size_t pos = 0;
  while (pos < name.size()) {
    char32_t c = 0;
    if (!next_code_point(name, pos, c) || !is_white_space(c)) return false;
  }
  return true;
}

std::vector<std::string> listed_device_names(const std::vector<AudioDevice>& devices) {
  std::vector<std::string> names;
  for (const auto& device : devices) {
    if (!device.name || is_blank_name(*device.name)) continue;
    // A linear search over the names kept so far: the first copy wins, so the output follows the
    // host's order.
    if (std::find(names.begin(), names.end(), *device.name) != names.end()) continue;
    names.push_back(*device.name);
  }
  return names;
}

std::vector<std::string> get_microphones(AudioHost& host) {
  auto devices = host.input_devices();
  // A failed enumeration gives the same empty list as having no devices.
  return devices ? listed_device_names(*devices) : std::vector<std::string>{};
}

std::vector<std::string> get_output_devices(AudioHost& host) {
  auto devices = host.output_devices();
  return devices ? listed_device_names(*devices) : std::vector<std::string>{};
}

AudioDeviceStatus check_audio_devices(AudioHost& host) {
  AudioDeviceStatus status;
  status.has_mic = host.default_input_device().has_value();
  status.has_speakers = host.default_output_device().has_value();
  return status;
}

}  // namespace vostrel
