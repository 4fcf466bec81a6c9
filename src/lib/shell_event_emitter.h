#pragma once

// The recording's "application handle": emits through the shell while one is
// attached and fails (the event is dropped) before and after. The shell is
// attached by the setup and let go of when its loop has ended, before the
// shell is destroyed, so no emit can reach a shell that is gone.

#include <mutex>
#include <string_view>

#include "platform/shell.h"

namespace vostrel {

class ShellEventEmitter final : public EventEmitter {
 public:
  // Any thread; waits for an emit under way to finish.
  void attach(Shell* shell) {
    std::lock_guard lock(mutex_);
    shell_ = shell;
  }
  Status emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex_);
    if (!shell_) return fail("the shell is not running");
    return shell_->emit(event, payload);
  }

 private:
  std::mutex mutex_;
  Shell* shell_ = nullptr;
};

}  // namespace vostrel
