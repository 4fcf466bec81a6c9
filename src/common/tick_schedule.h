#pragma once

// The deadline of a loop that ticks at a fixed interval and makes up no late
// tick, yet keeps its phase: a late tick runs at once, and the ticks after
// it fall on the instants they would have had without it. A loop that
// started again from the late instant drifted against the loop it hands
// its work to, until both met at the same instant.

namespace vostrel {

// The due instant for the next tick, `deadline` being the one it was due at
// and `now` the instant the loop is ready for it: `deadline` itself while it
// lies ahead, else the last instant of the schedule that has passed (so the
// tick runs at once and the following one, `interval` later, is ahead again).
template <typename Instant, typename Duration>
Instant next_deadline_on_phase(Instant deadline, Duration interval, Instant now) {
  if (now <= deadline) return deadline;
  return deadline + ((now - deadline) / interval) * interval;
}

}  // namespace vostrel
