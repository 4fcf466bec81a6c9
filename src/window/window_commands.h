#pragma once

// The control bar's commands: toggle, hide, size, and the default folder.

#include <string>

#include "lib/app.h"
#include "platform/result.h"

namespace vostrel {

inline constexpr const char* MAIN_WINDOW_LABEL = "main";
inline constexpr const char* WINDOW_HIDDEN_EVENT = "window-hidden";

// Slides `main` in or out by the inverted flag: "Window shown" / "Window
// hidden", "Window not found", or the failed slide's text. A failed slide
// leaves the flag inverted.
Result<std::string> toggle_window(App& app);

// Slides `main` out when it is in: "Window hidden" in both cases.
Result<std::string> hide_main_window(App& app);

// Resizes `main` in logical pixels: "Size updated", or "Window not found"
// as a success; "invalid window size" for a side ≤ 0, not finite or over
// MAX_WINDOW_SIDE; else the shell's text.
Result<std::string> set_window_size(App& app, double width, double height);

// The Videos folder joined with "Vostrel"; "unknown path" without one.
Result<std::string> get_default_video_dir(App& app);

// "Show" of the tray menu: slides `main` in when the flag is off (setting it
// first), else only focuses it. Failures are dropped.
void show_main_window(App& app);

}  // namespace vostrel
