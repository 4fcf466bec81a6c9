#pragma once

// What passes between the recording thread and the sink's encoder thread:
// the jobs, how many pictures may wait, the failures handed back, and the
// count of frames there was no room for.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"
#include "platform/media_sink.h"

namespace vostrel {

// Converted frames waiting for the encoder thread. A few absorb the
// encoder's uneven pace (frame threads hand back packets in bursts); when
// they are all taken, write_video waits for a place for one frame interval
// at most, then drops the frame. The writing loop must not be held longer:
// it also drains the mixer's packets, whose queue holds 160 ms, and an
// encoder slower than the frame rate held it for a second at a time, so the
// audio lost a fifth of its sound. Dropped frames leave their slots empty
// (the picture before stays up) and are reported once a second at most.
inline constexpr size_t kEncoderQueueFrames = 3;
// The wait of a sink told to wait for room: longer than any encoder takes
// for a frame (a wait without end would hide a hung encoder).
inline constexpr auto kWaitForRoom = std::chrono::minutes(1);

// One unit of work for the encoder thread: a converted picture or a block
// of interleaved audio samples.
struct EncoderJob {
  ffmpeg::FramePtr picture;  // null for audio
  std::vector<float> samples;
  int64_t timestamp = 0;
};

// A failure the encoder thread met, handed to the next write call of its kind.
class PendingError {
 public:
  void keep(SinkStatus status) {
    if (status.ok()) return;
    std::lock_guard lock(mutex_);
    if (!error_) error_ = status.error();
  }
  std::optional<PlatformError> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(error_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<PlatformError> error_;
};

// Frames the encoder had no room for: the first drop and then one drop a
// second answer an error that says how many were dropped.
class DroppedFrames {
 public:
  SinkStatus count() {
    ++dropped_;
    const auto now = std::chrono::steady_clock::now();
    if (last_report_ && now - *last_report_ < kReportInterval) return {};
    last_report_ = now;
    const int64_t count = std::exchange(dropped_, 0);
    const std::string text =
        "encoder behind, " + std::to_string(count) + (count == 1 ? " frame" : " frames") + " dropped";
    return fail(ffmpeg::av_error(AVERROR(EAGAIN), text));
  }

 private:
  static constexpr auto kReportInterval = std::chrono::seconds(1);
  int64_t dropped_ = 0;  // since the last report
  std::optional<std::chrono::steady_clock::time_point> last_report_;
};

}  // namespace vostrel
