#pragma once

// The commands that drive the drawing window and hold the annotation
// settings.

#include <optional>
#include <string>
#include <vector>

#include "lib/app.h"
#include "platform/displays.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace vostrel {

inline constexpr const char* DRAWING_WINDOW_LABEL = "drawing-overlay";
inline constexpr const char* CLEAR_DRAWING_EVENT = "clear-drawing";

// The display of the drawing layer: the first with `monitor_id`, else the
// first primary, else the first; nothing for an empty list.
std::optional<Display> choose_drawing_display(const std::vector<Display>& displays,
                                              std::optional<uint32_t> monitor_id);

// The record of a drawing window created again after a close: transparent,
// borderless, always on top, out of the taskbar, shown and focused, with no
// size or position of its own.
WindowRecord drawing_window_record();

// "Drawing mode updated", or the text of a failed creation, show or hide.
Result<std::string> set_drawing_mode(App& app, bool active, std::optional<uint32_t> monitor_id);
// "Monitor updated", or the text of a failed display enumeration.
Result<std::string> update_drawing_monitor(App& app, std::optional<uint32_t> monitor_id);
// "Cleared".
std::string clear_drawing(App& app);
// The colour text, unchanged.
std::string set_stroke_color(App& app, const std::string& color);
// "Overlay closed" / "No overlay to close", or the text of a failed request.
Result<std::string> close_drawing_overlay(App& app);

AnnotationSnapshot get_annotation_settings(App& app);
void update_annotation_settings(App& app, double brush_size, double stroke_lifetime, bool auto_fade);

}  // namespace vostrel
