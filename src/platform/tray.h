#pragma once

// The notification-area icon with its menu.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace vostrel {

// A 32 × 32 (or other square) 8-bit RGBA image, rows top first.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;  // click and double click
  ButtonState state = ButtonState::down;   // click
};

class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  virtual const std::string& id() const = 0;
};

// An item that keeps its text and enabled state, for trays that build their
// native menus from it later.
class LabelledTrayMenuItem final : public TrayMenuItem {
 public:
  LabelledTrayMenuItem(std::string id, std::string text, bool enabled)
      : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
  const std::string& id() const override { return id_; }
  const std::string& text() const { return text_; }
  bool enabled() const { return enabled_; }

 private:
  std::string id_;
  std::string text_;
  bool enabled_;
};

class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  virtual Status append(const std::shared_ptr<TrayMenuItem>& item) = 0;
};

struct TrayIconSpec {
  std::shared_ptr<TrayMenu> menu;
  std::string tooltip;
  RgbaImage icon;
  // Both run on the UI thread, one event at a time.
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent& event)> on_icon_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // UI thread. Each fails with the shell's message text.
  virtual Result<std::shared_ptr<TrayMenuItem>> create_menu_item(std::string id, std::string text,
                                                                 bool enabled) = 0;
  virtual Result<std::shared_ptr<TrayMenu>> create_menu() = 0;
  // Puts the icon into the notification area; the shell keeps it (with its
  // menu and handlers) until the process ends. The menu opens on a press of
  // the left or the right button.
  virtual Status build_icon(TrayIconSpec spec) = 0;
};

}  // namespace vostrel
