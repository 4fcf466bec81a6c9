#pragma once

// When a capture stream's audio was captured, from the stream's own sample
// count: frame n of a source was captured at anchor + n / rate. The anchor
// is learnt from the arrivals. A buffer cannot arrive before its last
// frame was captured, so each arrival less the frames delivered up to it
// bounds the anchor from above, and the lowest of the recent bounds is the
// anchor with no delivery delay in it. That holds however the source hands
// its audio over (10 ms fragments, fixed fragments of any size, seconds at
// once), while the delay the sound server reports is wrong by tens of
// milliseconds for a source without timer-based scheduling, and follows the
// old source for seconds after a stream is moved.
//
// A sink's monitor is the one source whose audio arrives before it counts
// as captured: it is heard when the sink plays it, later than the monitor
// hands it over. For it the server's delay (negative) is added: the
// earliest quarter of the recent readings once they agree (while they do
// not, the offset they last agreed on; a reading can be late by a block on
// its way, never early), the median of the few there are in a stream's
// first reads, nothing before any reading.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace vostrel {

// How far back the arrivals that bound the anchor reach: long enough to
// hold a read with no delivery delay in it, short enough that a source
// that lost audio (an overrun) is followed again within it.
inline constexpr std::chrono::seconds CAPTURE_CLOCK_WINDOW{2};
// Reads kept however old: a source that hands over seconds at once makes
// one read a burst.
inline constexpr size_t CAPTURE_CLOCK_MIN_READS = 4;
// Readings of the server's delay that must agree before it is used, and
// how closely (the middle half of them within this).
inline constexpr size_t CAPTURE_CLOCK_MIN_READINGS = 10;
inline constexpr std::chrono::milliseconds CAPTURE_CLOCK_AGREEMENT{3};
// Largest delay believed either way.
inline constexpr std::chrono::milliseconds CAPTURE_CLOCK_DELAY_LIMIT{250};

class CaptureClock {
 public:
  // `uses_reported_delay`: a monitor, whose audio is heard later than it
  // arrives.
  CaptureClock(uint32_t frame_rate, bool uses_reported_delay)
      : rate_(frame_rate), uses_reported_delay_(uses_reported_delay) {}

  // One read of `frames` frames that arrived at `arrived` (steady clock),
  // with the delay the server reported then for its newest frame (none:
  // no timing yet). Answers when the read's last frame was captured; none
  // while the rate is unknown.
  std::optional<std::chrono::nanoseconds> read(std::chrono::nanoseconds arrived, uint64_t frames,
                                               std::optional<std::chrono::nanoseconds> reported);

  // The stream now reads another source: its count and its anchor start
  // afresh with the next read.
  void restart();

 private:
  struct Read {
    std::chrono::nanoseconds arrived;
    std::chrono::nanoseconds bound;  // arrival less the frames up to it
    std::optional<std::chrono::nanoseconds> reported;
  };

  std::chrono::nanoseconds frames_to_time(uint64_t frames) const;
  // How much later than the arrivals say the server puts the capture: the
  // earliest quarter of the recent readings against the anchor, once they agree.
  std::chrono::nanoseconds reported_offset(std::chrono::nanoseconds anchor);

  uint32_t rate_;
  bool uses_reported_delay_;
  uint64_t frames_ = 0;
  std::deque<Read> recent_;
  std::optional<std::chrono::nanoseconds> offset_;  // the readings' offset last agreed on
  std::vector<int64_t> offsets_;  // reported_offset's work space
};

}  // namespace vostrel
