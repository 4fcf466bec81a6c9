#pragma once

// The drawing page's brush size, stroke lifetime and auto-fade flag, held
// while the process runs. Each field sits under its own lock; every caller
// takes them in the order brush_size, stroke_lifetime, auto_fade.

#include <mutex>

#include "common/json.h"

namespace vostrel {

inline constexpr double DEFAULT_BRUSH_SIZE = 3.0;
inline constexpr double DEFAULT_STROKE_LIFETIME = 5.0;
inline constexpr bool DEFAULT_AUTO_FADE = true;

// The texts of a lock left broken by a failed holder. C++ mutexes cannot be
// left in that state, so no code path produces them; they stay the answers
// the pages know.
inline constexpr const char* POISONED_LOCK_TEXT = "poisoned lock: another task failed inside";
inline constexpr const char* BRUSH_SIZE_LOCK_PREFIX = "Mutex poisoned (brush_size): ";
inline constexpr const char* STROKE_LIFETIME_LOCK_PREFIX = "Mutex poisoned (stroke_lifetime): ";
inline constexpr const char* AUTO_FADE_LOCK_PREFIX = "Mutex poisoned (auto_fade): ";

// An unlocked copy of the three values.
struct AnnotationSnapshot {
  double brush_size = DEFAULT_BRUSH_SIZE;
  double stroke_lifetime = DEFAULT_STROKE_LIFETIME;
  bool auto_fade = DEFAULT_AUTO_FADE;

  // {"brush_size", "stroke_lifetime", "auto_fade"} in that order.
  ordered_json to_json() const;
};

class AnnotationSettings {
 public:
  // Holds all three locks at once, in order, while copying.
  AnnotationSnapshot snapshot() const;
  // Stores each value under its own lock, one lock at a time.
  void update(double brush_size, double stroke_lifetime, bool auto_fade);

 private:
  mutable std::mutex brush_size_mutex_;
  double brush_size_ = DEFAULT_BRUSH_SIZE;
  mutable std::mutex stroke_lifetime_mutex_;
  double stroke_lifetime_ = DEFAULT_STROKE_LIFETIME;
  mutable std::mutex auto_fade_mutex_;
  bool auto_fade_ = DEFAULT_AUTO_FADE;
};

}  // namespace vostrel
