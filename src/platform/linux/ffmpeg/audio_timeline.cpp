#include "platform/linux/ffmpeg/audio_timeline.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/linux/ffmpeg/sink_time.h"

namespace vostrel {
namespace {

// Packets whose time stamp lies further than this past the audio written so
// far leave a gap that is filled with silence; smaller differences are the
// mixer's jitter.
constexpr int64_t kAudioGapTolerance = 40 * kUnitsPerSecond / 1000;
// Audio that runs this far ahead of its time stamps (a device clock faster
// than ours) loses its head so that it starts at its time again.
constexpr int64_t kAudioAheadLimit = 80 * kUnitsPerSecond / 1000;
// While no audio arrives, silence is written up to this far behind the video,
// so the audio track never lags far (the muxer would hold the video back).
// Longer than the blocks a fixed-latency microphone hands over at once (the
// mixer keeps up to 4 s of them whole): a shorter limit filled the time of a
// block still on its way with silence and then cut the block's head.
constexpr int64_t kAudioLagLimit = 5 * kUnitsPerSecond;

}  // namespace

int64_t AudioTimeline::written_time() const {
  return position_ * kUnitsPerSecond / encoder_.sample_rate();
}

int64_t AudioTimeline::samples_at(int64_t units) const {
  return units * encoder_.sample_rate() / kUnitsPerSecond;
}

SinkStatus AudioTimeline::append_silence(int64_t frames) {
  if (frames > 0) position_ += frames;
  return encoder_.append_silence(frames);
}

void AudioTimeline::keep_up_with(int64_t video_time) {
  const int64_t time = video_time - kAudioLagLimit;
  if (!encoder_.ready() || time <= written_time()) return;
  // A failure here shows again at the next audio or video write.
  (void)append_silence(samples_at(time) - position_);
}

SinkStatus AudioTimeline::pad_to(int64_t time) {
  return append_silence(samples_at(time) - position_);
}

SinkStatus AudioTimeline::write(std::span<const float> samples, int64_t timestamp) {
  size_t frames = samples.size() / 2;
  const int64_t position = written_time();
  SinkStatus result = {};
  std::vector<float> resized;
  if (timestamp - position > kAudioGapTolerance) {
    result = append_silence(samples_at(timestamp) - position_);
    clock_follower_.reset();
  } else if (position - timestamp > kAudioAheadLimit) {
    int64_t excess = position_ - samples_at(timestamp);
    size_t skip = static_cast<size_t>(std::clamp<int64_t>(excess, 0, static_cast<int64_t>(frames)));
    samples = samples.subspan(skip * 2);
    frames -= skip;
    clock_follower_.reset();
  } else if (const size_t follow = clock_follower_.frames_for(timestamp - position, frames);
             follow != frames) {
    // A device clock a little off the recording's: stretched or squeezed
    // slightly instead of waiting for a gap to fill or a head to cut.
    resized = resize_frames(samples, frames, follow, 2);
    samples = resized;
    frames = follow;
  }
  position_ += static_cast<int64_t>(frames);
  SinkStatus encoded = encoder_.append(samples.first(frames * 2));
  return result.ok() ? std::move(encoded) : std::move(result);
}

}  // namespace vostrel
