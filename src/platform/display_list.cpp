/*
 * Shared display-naming helpers. They build X-style geometry text, build a stable name for a
 * monitor the server leaves unnamed, and choose a primary display when none is flagged.
 */
#include "platform/display_list.h"

#include <algorithm>

namespace vostrel {

std::string geometry_text(const MonitorHandle& r) {
  // std::to_string already writes the minus sign, so only non-negative values get "+". Example:
  // 1920×1080 at (−1920, 0) gives "1920x1080-1920+0".
  auto signed_text = [](int32_t v) { return (v < 0 ? "" : "+") + std::to_string(v); };
  return std::to_string(r.width) + "x" + std::to_string(r.height) + signed_text(r.x) + signed_text(r.y);
}

std::string unnamed_display_name(const std::vector<std::string>& outputs, const MonitorHandle& rect,
                                 const std::vector<Display>& listed) {
  std::string name = "monitor-";
  if (outputs.empty()) {
    name += geometry_text(rect);
  } else {
    for (size_t i = 0; i < outputs.size(); ++i) name += (i > 0 ? "+" : "") + outputs[i];
  }
  auto taken = [&listed](const std::string& candidate) {
    return std::any_of(listed.begin(), listed.end(), [&](const Display& d) { return d.name == candidate; });
  };
  std::string unique = name;
  // Example: if "monitor-DP-1" and "monitor-DP-1#2" are both listed, this tries #2 and then #3,
  // and returns "monitor-DP-1#3".
  for (int number = 2; taken(unique); ++number) unique = name + "#" + std::to_string(number);
  return unique;
}

void settle_primary_display(std::vector<Display>& displays) {
  if (displays.empty()) return;
  // An existing primary flag always wins, even when the display at 0,0 is another one.
  if (std::any_of(displays.begin(), displays.end(), [](const Display& d) { return d.is_primary; })) return;
  auto at_origin =
      std::find_if(displays.begin(), displays.end(), [](const Display& d) { return d.x == 0 && d.y == 0; });
  (at_origin != displays.end() ? *at_origin : displays.front()).is_primary = true;
}

}  // namespace vostrel
