#pragma once

// Where a capture that grabs on a fixed schedule places its grabs against
// the screen's own updates. Content that changes at about the frame rate
// (a video, an animation, a game) updates at instants of its own; a grab
// close to them took one picture twice and missed the next whenever either
// side came a little late. The grabs therefore move off the schedule's
// instants, by at most a quarter of a period so that every picture stays
// nearest its own slot of the track's grid, to where the fewest updates
// fall just after or just before them.
//
// Only content that changes in nearly every period moves them. A screen
// that changes now and then (a click, a line typed) keeps the grabs on the
// schedule, where each picture's time is exactly its grab instant, and a
// moved offset goes back to 0 when the steady updates stop.
//
// Not thread-safe: one capture thread owns it.

#include <array>
#include <chrono>

namespace vostrel {

class GrabOffset {
 public:
  // `period`: the schedule's interval.
  explicit GrabOffset(std::chrono::nanoseconds period);

  // A screen update seen at `since_base`, the time since any instant of
  // the schedule (its first one, say).
  void add_update(std::chrono::nanoseconds since_base);
  // Ends the interval up to a grab and answers the offset from the
  // schedule's instant for the next grab. It moves by at most a 32nd of a
  // period from one grab to the next.
  std::chrono::nanoseconds next();
  std::chrono::nanoseconds offset() const { return offset_; }

  static constexpr int BINS = 32;
  // The content counts as changing steadily while its updates, averaged
  // over about the last STEADY_WINDOW intervals, come at least STEADY_RATE
  // an interval.
  static constexpr double STEADY_WINDOW = 32;
  static constexpr double STEADY_RATE = 0.75;

 private:
  // The cost of grabbing at `offset`: the updates that fall close after
  // it (a grab that comes late takes them) or close before it (an update
  // that comes late misses it), by their weight.
  double cost(std::chrono::nanoseconds offset) const;

  std::chrono::nanoseconds period_;
  std::array<double, BINS> updates_{};  // by their phase in the period, fading
  double rate_ = 0;                     // updates an interval, averaged
  int seen_ = 0;                        // updates in the current interval
  std::chrono::nanoseconds target_{0};
  std::chrono::nanoseconds offset_{0};
};

}  // namespace vostrel
