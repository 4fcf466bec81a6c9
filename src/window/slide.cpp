/*
 * Turns a display and logical animation values into a physical placement, expands that into y
 * positions, and steps a Window through them. Both window functions follow the same order:
 * current_display, then slide_geometry, then the position list, then one move and one
 * SLIDE_STEP_DELAY sleep per position.
 */
#include "window/slide.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vostrel {
namespace {

constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();

int32_t saturate(int64_t value) {
  return static_cast<int32_t>(std::clamp(value, kMin32, kMax32));
}

// value × scale truncated toward zero, saturated to 32 bits; NaN gives 0.
int32_t scaled(double value, double scale) {
  const double product = std::trunc(value * scale);
  if (std::isnan(product)) return 0;
  // The bounds convert exactly to double. At scale 1.5 the width is 600 × 1.5 = 900.
  if (product <= static_cast<double>(kMin32)) return static_cast<int32_t>(kMin32);
  if (product >= static_cast<double>(kMax32)) return static_cast<int32_t>(kMax32);
  return static_cast<int32_t>(product);
}

}  // namespace

SlideGeometry slide_geometry(const CurrentDisplay& display, const SlideAnimation& animation) {
  const double scale = display.scale_factor;
  SlideGeometry g;
  g.width = scaled(MAIN_WINDOW_WIDTH, scale);
  // Integer division truncates toward zero, as the halving must (-99 / 2 = -49).
  g.x = saturate((static_cast<int64_t>(display.width) - g.width) / 2 + display.x);
  g.shown_y = saturate(static_cast<int64_t>(scaled(animation.visible_y, scale)) + display.y);
  g.hidden_y = saturate(static_cast<int64_t>(scaled(animation.hidden_y, scale)) + display.y);
  // A small scale can truncate the step to 0 (8 × 0.1 = 0.8, truncated to 0). The floor of 1 keeps
  // the loops moving.
  g.step = std::max(scaled(animation.step, scale), 1);
  return g;
}

std::vector<int32_t> slide_in_positions(const SlideGeometry& g) {
  std::vector<int32_t> ys;
  // Counting in 64 bits keeps y + step from overflowing. With Y0 = −60, Y1 = 20 and D = 8 this
  // gives −52, −44, …, 20, ten positions. The last one is clamped to Y1. An empty list results
  // when Y0 ≥ Y1.
  for (int64_t y = g.hidden_y; y < g.shown_y;) {
    y = std::min<int64_t>(y + g.step, g.shown_y);
    ys.push_back(static_cast<int32_t>(y));
  }
  return ys;
}

std::vector<int32_t> slide_out_positions(const SlideGeometry& g) {
  std::vector<int32_t> ys;
  for (int64_t y = g.shown_y; y > g.hidden_y;) {
    y = std::max<int64_t>(y - g.step, g.hidden_y);
    ys.push_back(static_cast<int32_t>(y));
  }
  return ys;
}

Status slide_in_window(Window& window, const SlideAnimation& animation, Clock& clock) {
  auto display = window.current_display();
  // Without a display the window is shown but not focused and not moved.
  if (!display.ok() || !display->has_value()) return window.show();
  const SlideGeometry g = slide_geometry(**display, animation);
  if (auto shown = window.show(); !shown) return shown;
  if (auto focused = window.focus(); !focused) return focused;
  for (int32_t y : slide_in_positions(g)) {
    if (auto moved = window.set_position(g.x, y); !moved) return moved;
    clock.sleep_for(SLIDE_STEP_DELAY);
  }
  return {};
}

Status slide_out_window(Window& window, const SlideAnimation& animation, Clock& clock) {
  auto display = window.current_display();
  if (display.ok() && display->has_value()) {
    const SlideGeometry g = slide_geometry(**display, animation);
    for (int32_t y : slide_out_positions(g)) {
      if (auto moved = window.set_position(g.x, y); !moved) return moved;
      clock.sleep_for(SLIDE_STEP_DELAY);
    }
  }
  // The window is hidden only after every move has succeeded.
  return window.hide();
}

}  // namespace vostrel
