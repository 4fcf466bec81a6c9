#pragma once

// Where the writing loop puts each picture on the frame-rate grid of the
// video track: slot k begins k / fps seconds after the start instant and
// lasts one slot. A new picture goes into the slot nearest to the instant
// it was grabbed, so the picture keeps its own time whatever the phase of
// the capture against the writing ticks; the held picture written again
// at a tick goes into a slot that has passed, so it never takes the slot of
// a picture that is still on its way.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace vostrel {

class VideoGrid {
 public:
  // 0 fps counts as 1.
  explicit VideoGrid(uint32_t fps);

  // The slot of a new picture grabbed at `grabbed` (since the start
  // instant): the nearest slot, not before 0 and after the last one written.
  int64_t picture_slot(std::chrono::nanoseconds grabbed) const;
  // The slot in which a tick at `now` writes the held picture again: the
  // last slot that ended before the current one began, when nothing was
  // written there yet; none otherwise. A picture grabbed in the current
  // slot may still be on its way.
  std::optional<int64_t> repeat_slot(std::chrono::nanoseconds now) const;

  // The slots that keep the held picture up when a new one goes into
  // `slot` at a tick at `now`: [first, `slot`). They run from the first free
  // slot, but none ends before the slot passed at `now` (a late tick is not
  // made up). A capture that stalled for a few slots, then grabbed just past
  // a slot's midpoint, left two or more slots unwritten.
  std::pair<int64_t, int64_t> held_slots_before(int64_t slot, std::chrono::nanoseconds now) const;

  void record_written(int64_t slot) { last_ = slot; }
  std::optional<int64_t> last_written() const { return last_; }

  // The start of `slot` and its length, in 100-ns units.
  int64_t time_of(int64_t slot) const;
  int64_t duration_of(int64_t slot) const { return time_of(slot + 1) - time_of(slot); }

 private:
  // The last slot that ended before the one `now` lies in.
  int64_t passed_slot(std::chrono::nanoseconds now) const;

  int64_t fps_;
  std::optional<int64_t> last_;
};

// Where the capture's grabs fall against the grid: the offset of their
// grab instants from the slot starts, followed as a running median. The
// start is a grab instant, but that grab may have come late (the X server
// busy), and its offset then stood for the whole recording. Each picture
// pulls the offset towards its own by at most a 64th of a slot, so one late
// grab barely moves it, and an offset half a slot off is found within about
// 32 pictures. It is never wrapped onto a slot, so ticks set by it move by
// small steps and never skip or repeat one.
class GrabPhase {
 public:
  explicit GrabPhase(std::chrono::nanoseconds interval);

  // A new picture grabbed at `grabbed` (since the start instant).
  void add(std::chrono::nanoseconds grabbed);
  // 0 before the first picture: the start is a grab instant.
  std::chrono::nanoseconds offset() const { return offset_; }

 private:
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds offset_{0};
};

}  // namespace vostrel
