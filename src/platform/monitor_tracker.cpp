/*
 * Picks, from each display query's answer, the display a capture follows: first by the id
 * remembered from earlier answers, then by the largest overlap with the last known rectangle.
 * MonitorTracker keeps that id and rectangle between calls, so each update starts from the
 * previous answer.
 */
#include "platform/monitor_tracker.h"

#include <algorithm>
#include <cstdint>

namespace vostrel {
namespace {

uint64_t overlap(const Display& d, const MonitorHandle& r) {
  const int64_t left = std::max<int64_t>(d.x, r.x), top = std::max<int64_t>(d.y, r.y);
  // Edges are summed in int64_t so that x + width cannot overflow int32_t: x = 2147483000 with
  // width 1000 stays exact.
  const int64_t right = std::min<int64_t>(int64_t{d.x} + d.width, int64_t{r.x} + r.width);
  const int64_t bottom = std::min<int64_t>(int64_t{d.y} + d.height, int64_t{r.y} + r.height);
  if (right <= left || bottom <= top) return 0;
  return static_cast<uint64_t>(right - left) * static_cast<uint64_t>(bottom - top);
}

MonitorHandle rect_of(const Display& d) {
  return MonitorHandle{d.x, d.y, d.width, d.height};
}

}  // namespace

std::optional<Display> follow_display(const std::vector<Display>& displays, const std::optional<uint32_t>& id,
                                      const MonitorHandle& area) {
  if (id) {
    auto named =
        std::find_if(displays.begin(), displays.end(), [&](const Display& d) { return d.id == *id; });
    if (named != displays.end()) return *named;
  }
  const Display* best = nullptr;
  uint64_t best_overlap = 0;
  bool best_at_origin = false;
  for (const Display& d : displays) {
    const uint64_t covered = overlap(d, area);
    if (covered == 0) continue;
    const bool at_origin = d.x == area.x && d.y == area.y;
    // Only a strictly larger overlap, or an equal one that newly shares the area's top-left
    // corner, replaces the current pick, so the first of several equal candidates wins.
    if (covered > best_overlap || (covered == best_overlap && at_origin && !best_at_origin)) {
      best = &d;
      best_overlap = covered;
      best_at_origin = at_origin;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

MonitorTracker::MonitorTracker(const MonitorHandle& start) : area_(start) {}

std::optional<MonitorHandle> MonitorTracker::update(const Result<std::vector<Display>>& displays) {
  query_failed_ = !displays.ok();
  if (query_failed_) {
    // A failed query changes neither id_ nor area_: it repeats the previous answer, which is
    // nothing while the monitor was gone, else the last area.
    if (!present_) return std::nullopt;
    return area_;
  }
  std::optional<Display> now = follow_display(*displays, id_, area_);
  present_ = now.has_value();
  if (!now) return std::nullopt;  // the area stays, so that a monitor there later is found again
  // Later updates look for this id first, so the monitor is still found after a move that leaves
  // no overlap with its old rectangle.
  id_ = now->id;
  area_ = rect_of(*now);
  return area_;
}

}  // namespace vostrel
