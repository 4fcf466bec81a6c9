#pragma once

// An EventEmitter that records every (event, payload) in order and can be
// told to fail. wait_for_events() blocks until enough events have arrived,
// without a time limit (the test runner's timeout ends a hung test).
// Thread-safe.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "platform/event_emitter.h"

namespace vostrel {

struct EmittedEvent {
  std::string event;
  json payload;
  bool operator==(const EmittedEvent&) const = default;
};

class FakeEventEmitter final : public EventEmitter {
 public:
  // Later emits record the event, then fail with `error`; nullopt: succeed again.
  void set_failure(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }

  Status emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    changed_.notify_all();
    if (failure_) return fail(*failure_);
    return {};
  }

  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Blocks until at least `count` events have been emitted; returns them.
  std::vector<EmittedEvent> wait_for_events(size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::string> failure_;
  std::vector<EmittedEvent> events_;
};

}  // namespace vostrel
