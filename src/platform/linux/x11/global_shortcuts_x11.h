#pragma once

// Global shortcuts on X11: passive key grabs on the root window of GDK's
// display, for every combination of Caps Lock and Num Lock, received through
// a GDK event filter on the UI thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/global_shortcuts.h"
#include "platform/result.h"

namespace vostrel {

// Modifier bits of a parsed shortcut text.
enum ShortcutModifier : uint32_t {
  shortcut_ctrl = 1u << 0,
  shortcut_alt = 1u << 1,
  shortcut_shift = 1u << 2,
  shortcut_super = 1u << 3,
};

struct ParsedShortcut {
  uint32_t modifiers = 0;  // ShortcutModifier bits
  uint32_t keysym = 0;     // X keysym of the key
};

// "Ctrl+Alt+Shift+Key" with the key as a browser names it ("M", "1", "F5",
// "ArrowUp", "Enter", " " …); also "Meta"/"Super" and X keysym names.
// Fails with a text that names what could not be understood.
Result<ParsedShortcut> parse_shortcut(std::string_view text);

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  // UI thread, after gtk_init. Works on GDK's default display; when that is
  // not an X11 display every registration fails with a clear text.
  X11GlobalShortcuts();
  ~X11GlobalShortcuts() override;
  X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
  X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

  Status register_shortcut(std::string_view text, ShortcutHandler handler) override;
  Status unregister_shortcut(std::string_view text) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel
