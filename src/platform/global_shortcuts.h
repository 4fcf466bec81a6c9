#pragma once

// System-wide keyboard shortcuts, registered by their text
// ("Ctrl+Alt+Shift+Key": the modifiers in that order, then the key as a
// browser names it, one character upper-cased: "Alt+M", "Ctrl+F5").

#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vostrel {

enum class ShortcutState { pressed, released };

// Called once when the combination is pressed (however long it is held) and
// once when it is released. Presses arrive on the UI thread; must be
// callable from any thread.
using ShortcutHandler = std::function<void(const std::string& shortcut, ShortcutState state)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // UI thread. Claims the combination system-wide. Fails with a clear text
  // for a text it cannot understand or a combination another program holds;
  // on failure nothing stays claimed.
  virtual Status register_shortcut(std::string_view text, ShortcutHandler handler) = 0;
  // UI thread. Releases the combination and forgets its handler; fails for a
  // text that is not registered.
  virtual Status unregister_shortcut(std::string_view text) = 0;
};

}  // namespace vostrel
