#pragma once

// Helpers every display enumeration shares: the display id and the
// primary-display rule.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/displays.h"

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

// Leaves the list as it is when a display is flagged primary; otherwise
// flags the display whose top-left corner is 0,0, else the first one.
void settle_primary_display(std::vector<Display>& displays);

}  // namespace vostrel
