#pragma once

// Displays from a scripted list. Enumeration and screenshots can be told to
// fail; a screenshot has the display's own size unless the test sets one.
// Every call is logged ("enumerate", "screenshot <id>"). Thread-safe.

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/displays.h"

namespace vostrel {

class FakeDisplays final : public Displays {
 public:
  FakeDisplays() = default;
  explicit FakeDisplays(std::vector<Display> displays) : displays_(std::move(displays)) {}

  void set_displays(std::vector<Display> displays) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
  }
  // Every later enumerate() fails with `error`; nothing restores success.
  void fail_enumerate(std::string error) {
    std::lock_guard lock(mutex_);
    enumerate_error_ = std::move(error);
  }
  // Every later screenshot() fails with `error`.
  void fail_screenshot(std::string error) {
    std::lock_guard lock(mutex_);
    screenshot_error_ = std::move(error);
  }
  // Later screenshots have this size instead of the display's.
  void set_screenshot_size(uint32_t width, uint32_t height) {
    std::lock_guard lock(mutex_);
    screenshot_size_ = {width, height};
  }
  // Fills screenshot pixels with this BGRA value (default: zero bytes).
  void set_fill(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    std::lock_guard lock(mutex_);
    fill_ = {b, g, r, a};
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  Result<std::vector<Display>> enumerate() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("enumerate");
    if (enumerate_error_) return fail(*enumerate_error_);
    return displays_;
  }

  Result<Screenshot> screenshot(const Display& display) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("screenshot " + std::to_string(display.id));
    if (screenshot_error_) return fail(*screenshot_error_);
    Screenshot shot;
    shot.width = screenshot_size_ ? screenshot_size_->first : display.width;
    shot.height = screenshot_size_ ? screenshot_size_->second : display.height;
    shot.bgra.resize(size_t{shot.width} * shot.height * 4);
    if (fill_ != std::array<uint8_t, 4>{}) {
      for (size_t i = 0; i < shot.bgra.size(); i += 4)
        std::copy(fill_.begin(), fill_.end(), shot.bgra.begin() + i);
    }
    return shot;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Display> displays_;
  std::optional<std::string> enumerate_error_;
  std::optional<std::string> screenshot_error_;
  std::optional<std::pair<uint32_t, uint32_t>> screenshot_size_;
  std::array<uint8_t, 4> fill_{};
  std::vector<std::string> calls_;
};

// A display for test lists.
inline Display make_display(uint32_t id, uint32_t width, uint32_t height, bool primary = false, int32_t x = 0,
                            int32_t y = 0) {
  Display display;
  display.id = id;
  display.name = "DISPLAY-" + std::to_string(id);
  display.x = x;
  display.y = y;
  display.width = width;
  display.height = height;
  display.is_primary = primary;
  return display;
}

}  // namespace vostrel
