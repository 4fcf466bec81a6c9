#pragma once

// The desktop web-view application shell as the core sees it: windows looked
// up by label, the script bridge towards the pages, and the application's
// exit. The real one is GTK 3 + WebKitGTK (src/platform/linux/gtk/shell_gtk.cpp);
// tests use tests/fakes/fake_shell.h.
//
// Threads: every method but EventEmitter::emit is called on the UI thread
// (the event loop's). A window operation issued there takes effect before it
// returns, except request_close() and eval(), which are queued.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/event_emitter.h"
#include "platform/result.h"

namespace vostrel {

class GlobalShortcuts;
class Tray;

// How a window is created (sizes in logical pixels; absent = shell default).
struct WindowRecord {
  std::string label;
  std::string url;  // a page of the app, relative to the page root ("index.html")
  std::string title;
  std::optional<double> width;
  std::optional<double> height;
  bool center = false;
  bool always_on_top = false;
  bool visible = true;
  bool focus = true;
  bool transparent = false;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool skip_taskbar = false;
  // Each time the window is shown again, it stays see-through until its page
  // has painted what it holds now: the window system would otherwise show
  // the picture it last had before it was hidden.
  bool reveal_when_painted = false;
};

// The whole display a window is on: physical pixels, scale = DPI / 96.
struct CurrentDisplay {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale_factor = 1.0;
};

// The largest side a window may be given, in pixels (logical or physical).
inline constexpr double MAX_WINDOW_SIDE = 32767.0;

// Whether a window may be given this size: both sides finite, above 0 and
// at most MAX_WINDOW_SIDE. A size that is not answers "invalid window size".
inline bool valid_window_size(double width, double height) {
  auto valid = [](double side) { return std::isfinite(side) && side > 0.0 && side <= MAX_WINDOW_SIDE; };
  return valid(width) && valid(height);
}

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  // Each fails with the windowing layer's message text.
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status focus() = 0;
  virtual Status set_always_on_top(bool on_top) = 0;
  // Top-left corner in physical pixels (may be negative).
  virtual Status set_position(int32_t x, int32_t y) = 0;
  // Size in physical pixels.
  virtual Status set_size(uint32_t width, uint32_t height) = 0;
  // Size in logical pixels; the shell applies the window's scale factor.
  virtual Status set_logical_size(double width, double height) = 0;
  // The display the window is on; nothing when it is on none.
  virtual Result<std::optional<CurrentDisplay>> current_display() = 0;
  // Queues a close to the event loop; the window closes after the caller
  // has returned. Fails when the request cannot be queued.
  virtual Status request_close() = 0;
  // Hands a script to the window's page; it runs there later, unwaited.
  virtual Status eval(std::string script) = 0;
};

class Shell : public EventEmitter {
 public:
  // The window with this label, or nullptr when none exists (never created,
  // or closed).
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Creates a window from its record; fails with the shell's message text.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowRecord& record) = 0;
  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
  virtual Tray& tray() = 0;
  virtual GlobalShortcuts& global_shortcuts() = 0;
};

// A command of the program's own, as a page invokes it. The answer either
// resolves the page's call with a JSON value or rejects it with one (an
// error text as a JSON string). Ordered, because some answers fix the order
// of their keys (MonitorInfo, AnnotationSnapshot).
using CommandAnswer = Result<ordered_json, ordered_json>;

// The page-command handler (dispatch_command): nothing when the name is not
// one of the program's commands, so that the shell rejects it with
// "Command {name} not found". Called on the UI thread.
using CommandHandler = std::function<std::optional<CommandAnswer>(std::string_view name, const json& args)>;

}  // namespace vostrel
