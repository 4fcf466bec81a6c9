/*
 * Drives the drawing window, which the shell finds by its label. set_drawing_mode creates the
 * window from drawing_window_record when it is missing. To place the window,
 * choose_drawing_display picks a display and the window is asked to cover it; failures of those
 * position and size requests are dropped. Clearing is sent two ways: as a CLEAR_DRAWING_EVENT emit
 * and as a script run in the page. Colour and settings also reach the page as scripts, and the
 * settings are first stored in the app's annotation settings.
 */
#include "lib/drawing_commands.h"

#include <algorithm>

#include "lib/drawing_scripts.h"
#include "window/window_commands.h"

namespace vostrel {
namespace {

// A failed enumeration becomes an empty list, so choose_drawing_display answers nothing and place
// leaves the window where it is.
std::vector<Display> displays_or_none(App& app) {
  auto displays = app.displays().enumerate();
  if (!displays) return {};
  return std::move(displays).value();
}

// Covers the display; failures of either request are ignored.
void place(Window& window, const std::optional<Display>& display) {
  if (!display) return;
  (void)window.set_position(display->x, display->y);
  (void)window.set_size(display->width, display->height);
}

}  // namespace

// Example: for displays with ids 1 (primary) and 2, monitor_id 7 matches nothing, so the primary,
// id 1, is chosen; monitor_id 2 would choose id 2, and no monitor_id goes straight to the primary.
std::optional<Display> choose_drawing_display(const std::vector<Display>& displays,
                                              std::optional<uint32_t> monitor_id) {
  if (displays.empty()) return std::nullopt;
  if (monitor_id) {
    auto it =
        std::find_if(displays.begin(), displays.end(), [&](const Display& d) { return d.id == *monitor_id; });
    if (it != displays.end()) return *it;
  }
  auto primary =
      std::find_if(displays.begin(), displays.end(), [](const Display& d) { return d.is_primary; });
  if (primary != displays.end()) return *primary;
  return displays.front();
}

WindowRecord drawing_window_record() {
  WindowRecord record;
  record.label = DRAWING_WINDOW_LABEL;
  record.url = "drawing.html";
  record.title = "Drawing Overlay";
  record.center = false;
  record.resizable = false;
  record.transparent = true;
  record.decorations = false;
  record.always_on_top = true;
  record.skip_taskbar = true;
  record.reveal_when_painted = true;
  record.shadow = false;
  record.visible = true;
  record.focus = true;
  return record;
}

// A window created here is placed whether or not active is true, while an existing one is moved
// only when it is being shown. The window is then looked up again, so a freshly created one is
// shown or hidden the same way.
Result<std::string> set_drawing_mode(App& app, bool active, std::optional<uint32_t> monitor_id) {
  auto drawing = app.shell().window(DRAWING_WINDOW_LABEL);
  if (!drawing) {
    auto created = app.shell().create_window(drawing_window_record());
    if (!created) return fail(created.error());
    place(**created, choose_drawing_display(displays_or_none(app), monitor_id));
  } else if (active) {
    place(*drawing, choose_drawing_display(displays_or_none(app), monitor_id));
  }

  if (auto window = app.shell().window(DRAWING_WINDOW_LABEL)) {
    if (active) {
      if (auto shown = window->show(); !shown) return fail(shown.error());
      (void)window->focus();
    } else {
      if (auto hidden = window->hide(); !hidden) return fail(hidden.error());
      (void)app.shell().emit(CLEAR_DRAWING_EVENT, nullptr);
    }
  }

  // Puts the control bar above the drawing window again.
  if (auto main = app.shell().window(MAIN_WINDOW_LABEL)) {
    (void)main->set_always_on_top(false);
    (void)main->set_always_on_top(true);
  }
  return std::string("Drawing mode updated");
}

// Unlike set_drawing_mode, a failed enumeration is answered as an error here, and a missing window
// is not created but answered as success.
Result<std::string> update_drawing_monitor(App& app, std::optional<uint32_t> monitor_id) {
  auto drawing = app.shell().window(DRAWING_WINDOW_LABEL);
  if (!drawing) return std::string("Monitor updated");
  auto displays = app.displays().enumerate();
  if (!displays) return fail(displays.error());
  place(*drawing, choose_drawing_display(*displays, monitor_id));
  (void)app.shell().emit(CLEAR_DRAWING_EVENT, nullptr);
  (void)drawing->eval(CLEAR_STROKES_SCRIPT);
  return std::string("Monitor updated");
}

std::string clear_drawing(App& app) {
  if (auto drawing = app.shell().window(DRAWING_WINDOW_LABEL)) {
    (void)app.shell().emit(CLEAR_DRAWING_EVENT, nullptr);
    (void)drawing->eval(CLEAR_STROKES_SCRIPT);
  }
  return "Cleared";
}

// With no drawing window nothing runs, yet the colour is still answered as given.
std::string set_stroke_color(App& app, const std::string& color) {
  if (auto drawing = app.shell().window(DRAWING_WINDOW_LABEL)) (void)drawing->eval(set_color_script(color));
  return color;
}

// A missing window is not an error; only a refused close request fails.
Result<std::string> close_drawing_overlay(App& app) {
  auto drawing = app.shell().window(DRAWING_WINDOW_LABEL);
  if (!drawing) return std::string("No overlay to close");
  if (auto queued = drawing->request_close(); !queued) return fail(queued.error());
  return std::string("Overlay closed");
}

AnnotationSnapshot get_annotation_settings(App& app) {
  return app.annotation_settings().snapshot();
}

// The stored settings change even when no drawing window exists; an open page also gets the new
// values through a script.
void update_annotation_settings(App& app, double brush_size, double stroke_lifetime, bool auto_fade) {
  app.annotation_settings().update(brush_size, stroke_lifetime, auto_fade);
  if (auto drawing = app.shell().window(DRAWING_WINDOW_LABEL)) {
    (void)drawing->eval(update_settings_script(brush_size, stroke_lifetime, auto_fade));
  }
}

}  // namespace vostrel
