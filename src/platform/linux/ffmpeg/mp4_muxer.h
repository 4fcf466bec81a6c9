#pragma once

// The MP4 file the sink writes: its streams, a fragmented header that shows
// at once whether the file takes anything, packets in interleaved order, and
// the closing index.

#include <cstdint>
#include <filesystem>

#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"
#include "platform/media_sink.h"
#include "platform/result.h"

namespace vostrel {

class Mp4Muxer {
 public:
  // Opens `path` for writing; nothing is written before begin().
  static Result<Mp4Muxer, PlatformError> open(const std::filesystem::path& path);

  explicit Mp4Muxer(ffmpeg::OutputContext output) : output_(std::move(output)) {}
  Mp4Muxer(Mp4Muxer&&) = default;

  // Whether encoders must put their headers in the stream parameters.
  bool wants_global_header() const;

  // A stream for the encoder `codec` (opened): video counts in 100-ns units,
  // audio in the encoder's own time base.
  Result<AVStream*, PlatformError> add_video_stream(const AVCodecContext& codec);
  Result<AVStream*, PlatformError> add_audio_stream(const AVCodecContext& codec);

  // Writes the header, the video track counting `video_timescale` ticks a second.
  SinkStatus begin(int video_timescale);
  // Writes `packet` (in `codec`'s time base) to `stream` and empties it.
  SinkStatus write(AVPacket& packet, const AVCodecContext& codec, const AVStream& stream);
  // The trailer (the random-access index), then the file is closed.
  SinkStatus finish();

 private:
  ffmpeg::OutputContext output_;
};

}  // namespace vostrel
