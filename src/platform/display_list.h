#pragma once

// Helpers every display enumeration shares: the display id and the
// primary-display rule.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/displays.h"
#include "platform/screen_capture.h"

namespace vostrel {

// FNV-1a, 32 bits, of the bytes of `text`.
constexpr uint32_t fnv1a_32(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

// A display's id: the same name gives the same id in every enumeration.
constexpr uint32_t display_id_from_name(std::string_view name) {
  return fnv1a_32(name);
}

// "<width>x<height>+<x>+<y>", as X geometries are written ("-" for a
// negative corner).
std::string geometry_text(const MonitorHandle& rect);

// The name of a monitor that the display server leaves unnamed, made from
// what stays when other monitors come and go, so that its id does too: the
// outputs it shows ("monitor-HDMI-1+DP-1"), else its rectangle
// ("monitor-1920x1080+0+0"); "#2", "#3" … appended while a display of
// `listed` already has that name.
std::string unnamed_display_name(const std::vector<std::string>& outputs, const MonitorHandle& rect,
                                 const std::vector<Display>& listed);

// Leaves the list as it is when a display is flagged primary; otherwise
// flags the display whose top-left corner is 0,0, else the first one.
void settle_primary_display(std::vector<Display>& displays);

}  // namespace vostrel
