#pragma once

// get_monitors: the displays as the control-bar page lists them.

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/displays.h"
#include "platform/result.h"

namespace vostrel {

struct MonitorInfo {
  uint32_t id = 0;
  bool is_primary = false;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string name;
};

// "Display <id> (<width>x<height>)"
std::string serialize_monitor_name(const MonitorInfo& info);
// {"id", "is_primary", "width", "height", "name"} in that order.
ordered_json serialize_monitor_info(const MonitorInfo& info);

// One MonitorInfo per display, in the enumeration's order; "Screen error: "
// and the enumeration's text when it fails. Blocks for the enumeration.
Result<std::vector<MonitorInfo>> list_monitors(Displays& displays);
// The command's answer: a JSON array of list_monitors.
Result<ordered_json> get_monitors(Displays& displays);

}  // namespace vostrel
