#include "platform/display_list.h"

#include <algorithm>

namespace vostrel {

void settle_primary_display(std::vector<Display>& displays) {
  if (displays.empty()) return;
  if (std::any_of(displays.begin(), displays.end(), [](const Display& d) { return d.is_primary; })) return;
  auto at_origin =
      std::find_if(displays.begin(), displays.end(), [](const Display& d) { return d.x == 0 && d.y == 0; });
  (at_origin != displays.end() ? *at_origin : displays.front()).is_primary = true;
}

}  // namespace vostrel
