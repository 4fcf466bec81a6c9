#pragma once

// The back end's record of whether the control bar is slid in.

#include <memory>
#include <mutex>

namespace vostrel {

class WindowStateManager {
 public:
  WindowStateManager() : state_(std::make_shared<State>()) {}

  // Inverts the flag under its lock and answers the new value; the lock is
  // held for nothing else.
  bool toggle() {
    std::lock_guard lock(state_->mutex);
    state_->is_visible = !state_->is_visible;
    return state_->is_visible;
  }

  bool is_visible() const {
    std::lock_guard lock(state_->mutex);
    return state_->is_visible;
  }

  // The flag with its lock held, for callers that read and write it across a
  // whole slide ("Show", hide_main_window).
  class Locked {
   public:
    bool& is_visible() { return *is_visible_; }

   private:
    friend class WindowStateManager;
    Locked(std::mutex& mutex, bool& is_visible) : lock_(mutex), is_visible_(&is_visible) {}
    std::unique_lock<std::mutex> lock_;
    bool* is_visible_;
  };

  Locked lock() { return Locked(state_->mutex, state_->is_visible); }

 private:
  struct State {
    mutable std::mutex mutex;
    bool is_visible = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vostrel
