/*
 * Serialises the three annotation values, and copies or stores them under their three separate
 * locks.
 */
#include "lib/annotation_settings.h"

namespace vostrel {

ordered_json AnnotationSnapshot::to_json() const {
  ordered_json out = ordered_json::object();
  out["brush_size"] = brush_size;
  out["stroke_lifetime"] = stroke_lifetime;
  out["auto_fade"] = auto_fade;
  return out;
}

AnnotationSnapshot AnnotationSettings::snapshot() const {
  // Holding all three locks in the header's order gives one consistent copy, and cannot deadlock
  // against update, which holds at most one lock at a time.
  std::scoped_lock brush(brush_size_mutex_);
  std::scoped_lock lifetime(stroke_lifetime_mutex_);
  std::scoped_lock fade(auto_fade_mutex_);
  return {brush_size_, stroke_lifetime_, auto_fade_};
}

// A snapshot taken between these steps can see the new brush size with the old lifetime and fade.
void AnnotationSettings::update(double brush_size, double stroke_lifetime, bool auto_fade) {
  {
    std::lock_guard lock(brush_size_mutex_);
    brush_size_ = brush_size;
  }
  {
    std::lock_guard lock(stroke_lifetime_mutex_);
    stroke_lifetime_ = stroke_lifetime;
  }
  std::lock_guard lock(auto_fade_mutex_);
  auto_fade_ = auto_fade;
}

}  // namespace vostrel
