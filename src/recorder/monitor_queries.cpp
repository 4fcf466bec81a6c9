/*
 * Turns the display enumeration into MonitorInfo records, each named from its id and size, and
 * get_monitors turns them into the command's JSON array. A failed enumeration passes through as
 * the error.
 */
#include "recorder/monitor_queries.h"

namespace vostrel {

std::string serialize_monitor_name(const MonitorInfo& info) {
  // For example, id 2 at 1920x1080 gives "Display 2 (1920x1080)".
  return "Display " + std::to_string(info.id) + " (" + std::to_string(info.width) + "x" +
         std::to_string(info.height) + ")";
}

ordered_json serialize_monitor_info(const MonitorInfo& info) {
  ordered_json object = ordered_json::object();
  object["id"] = info.id;
  object["is_primary"] = info.is_primary;
  object["width"] = info.width;
  object["height"] = info.height;
  object["name"] = info.name;
  return object;
}

Result<std::vector<MonitorInfo>> list_monitors(Displays& displays) {
  auto listed = displays.enumerate();
  if (!listed) return fail("Screen error: " + listed.error());
  std::vector<MonitorInfo> monitors;
  monitors.reserve(listed->size());
  for (const Display& display : *listed) {
    // The name starts empty and is filled next, because it is built from this record's other
    // fields.
    MonitorInfo info{display.id, display.is_primary, display.width, display.height, {}};
    info.name = serialize_monitor_name(info);
    monitors.push_back(std::move(info));
  }
  return monitors;
}

Result<ordered_json> get_monitors(Displays& displays) {
  auto monitors = list_monitors(displays);
  // The error is passed on unchanged, already carrying its "Screen error: " prefix.
  if (!monitors) return fail(monitors.take_error());
  ordered_json answer = ordered_json::array();
  for (const MonitorInfo& info : *monitors) answer.push_back(serialize_monitor_info(info));
  return answer;
}

}  // namespace vostrel
