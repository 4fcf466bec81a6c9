#pragma once

// How long ago a capture stream's newest sample was captured, from the
// delay the sound server reports at each read. The report is only an
// estimate: a freshly started server reports a delay that stands still or
// runs down by a whole block per block for its first second or so, while
// the audio keeps coming in real time. A steady stream's delay changes by
// far less than that from one read to the next, so a reading is trusted
// only when it is plausible and close to the one before; otherwise the last
// trusted one stands, and before there is one the delay is unknown.

#include <chrono>
#include <optional>

namespace vostrel {

// Largest delay believed either way (a monitor's is negative: its sink
// plays the audio later still).
inline constexpr std::chrono::milliseconds CAPTURE_DELAY_LIMIT{250};
// Largest change between two readings of a steady stream.
inline constexpr std::chrono::milliseconds CAPTURE_DELAY_STEP{5};

class CaptureDelay {
 public:
  // Takes one reading (none: the server had no timing yet); answers the
  // delay to use for this read.
  std::optional<std::chrono::nanoseconds> update(std::optional<std::chrono::nanoseconds> reported) {
    if (reported && previous_ && std::chrono::abs(*reported - *previous_) <= CAPTURE_DELAY_STEP &&
        std::chrono::abs(*reported) <= CAPTURE_DELAY_LIMIT) {
      trusted_ = reported;
    }
    previous_ = reported;
    return trusted_;
  }

 private:
  std::optional<std::chrono::nanoseconds> previous_;
  std::optional<std::chrono::nanoseconds> trusted_;
};

}  // namespace vostrel
