#pragma once

// Events from the back end to every page.

#include <string_view>

#include "common/json.h"
#include "platform/result.h"

namespace vostrel {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Delivers `event` with `payload` to every page's listeners. Any thread;
  // never blocks or waits for the pages (the real shell posts to its event
  // loop). Fails only when the shell is gone.
  virtual Status emit(std::string_view event, const json& payload) = 0;
};

}  // namespace vostrel
