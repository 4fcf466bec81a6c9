#include "lib/drawing_scripts.h"

#include <charconv>
#include <cmath>

#include "common/json.h"

namespace vostrel {

std::string script_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Fixed notation of the shortest round trip: at most 309 integer digits or
  // 324 fraction digits, plus sign and point.
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return "NaN";
  return std::string(buffer, end);
}

std::string set_color_script(std::string_view color) {
  return "if(window.__setColor) window.__setColor(" + dump_json_ascii(json(std::string(color))) + ");";
}

std::string update_settings_script(double brush_size, double stroke_lifetime, bool auto_fade) {
  return "if(window.__updateSettings) window.__updateSettings(" + script_number(brush_size) + ", " +
         script_number(stroke_lifetime) + ", " + (auto_fade ? "true" : "false") + ");";
}

}  // namespace vostrel
