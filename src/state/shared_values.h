#pragma once

// The shared, reference-counted values that RecordingState hands to a
// recording: flags and gains are single atomics (relaxed order is enough:
// nothing else is published through them); device names sit under a lock
// that is held only to copy or replace the name.

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vostrel {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedFlag make_flag(bool value = false) { return std::make_shared<std::atomic<bool>>(value); }
inline bool load_flag(const SharedFlag& flag) { return flag->load(std::memory_order_relaxed); }
inline void store_flag(const SharedFlag& flag, bool value) { flag->store(value, std::memory_order_relaxed); }

// A 32-bit float kept as its bit pattern in an atomic 32-bit word.
using SharedGain = std::shared_ptr<std::atomic<uint32_t>>;

inline SharedGain make_gain(float value = 1.0f) {
  return std::make_shared<std::atomic<uint32_t>>(std::bit_cast<uint32_t>(value));
}
inline float load_gain(const SharedGain& gain) {
  return std::bit_cast<float>(gain->load(std::memory_order_relaxed));
}
inline void store_gain(const SharedGain& gain, float value) {
  gain->store(std::bit_cast<uint32_t>(value), std::memory_order_relaxed);
}

// An optional device name under its own lock; absent means the system default.
class LockedName {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return name_;
  }
  void set(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> name_;
};

using SharedName = std::shared_ptr<LockedName>;

inline SharedName make_name() { return std::make_shared<LockedName>(); }

}  // namespace vostrel
