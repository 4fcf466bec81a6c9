#pragma once

// Where the mix's blocks land on the audio track. The samples come on a
// device clock, their time stamps on the recording's: a gap in the time
// stamps is filled with silence, audio that runs ahead loses its head, a
// clock a little off is followed by stretching or squeezing, and while no
// audio arrives the track is kept from lagging far behind the video.
// Used on the encoder thread (and by finalize once that has ended).

#include <cstdint>
#include <span>

#include "common/audio_clock_follower.h"
#include "platform/linux/ffmpeg/aac_encoder.h"
#include "platform/media_sink.h"

namespace vostrel {

class AudioTimeline {
 public:
  explicit AudioTimeline(AacEncoder& encoder) : encoder_(encoder) {}

  // Places a block of interleaved stereo samples stamped `timestamp` (100-ns units).
  SinkStatus write(std::span<const float> samples, int64_t timestamp);
  // A picture at `video_time`: silence up to a little behind it, so the
  // track never lags far (the muxer would hold the video back).
  void keep_up_with(int64_t video_time);
  // Silence up to `time`, when the track ends before it.
  SinkStatus pad_to(int64_t time);
  // Where the written audio ends, in 100-ns units.
  int64_t written_time() const;

 private:
  int64_t samples_at(int64_t units) const;
  SinkStatus append_silence(int64_t frames);

  AacEncoder& encoder_;
  int64_t position_ = 0;  // samples per channel given to the file so far, silence included
  AudioClockFollower clock_follower_;
};

}  // namespace vostrel
