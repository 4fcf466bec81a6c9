#pragma once

// The control bar's slide animations: down from above the top edge of its
// display, and back up before it is hidden.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace vostrel {

// Logical pixels.
struct SlideAnimation {
  int32_t visible_y = 20;
  int32_t hidden_y = -60;
  int32_t step = 8;
};

inline constexpr double MAIN_WINDOW_WIDTH = 600.0;
inline constexpr std::chrono::milliseconds SLIDE_STEP_DELAY{10};

// Placement of the bar on one display, in physical pixels.
struct SlideGeometry {
  int32_t width = 0;     // W: bar width
  int32_t x = 0;         // X: left edge
  int32_t shown_y = 0;   // Y1
  int32_t hidden_y = 0;  // Y0
  int32_t step = 1;      // D, at least 1 so that a slide always ends
};

// The products with the scale are truncated toward zero and saturated to 32
// bits; the sums are done in 64 bits and saturated as well.
SlideGeometry slide_geometry(const CurrentDisplay& display, const SlideAnimation& animation);

// The y positions a slide-in sets, in order (Y0 + D … Y1).
std::vector<int32_t> slide_in_positions(const SlideGeometry& geometry);
// The y positions a slide-out sets, in order (Y1 − D … Y0).
std::vector<int32_t> slide_out_positions(const SlideGeometry& geometry);

// Shows, focuses and moves the window down step by step, sleeping
// SLIDE_STEP_DELAY after every move. Without a current display it only
// shows the window. The first failed step ends it with that step's text.
Status slide_in_window(Window& window, const SlideAnimation& animation, Clock& clock);

// Moves the window up step by step (same pause), then hides it. Without a
// current display it only hides it. A failed move leaves the window shown.
Status slide_out_window(Window& window, const SlideAnimation& animation, Clock& clock);

}  // namespace vostrel
