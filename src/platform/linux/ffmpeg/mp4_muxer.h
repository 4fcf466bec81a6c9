#pragma once

// The MP4 file the sink writes: its streams, a fragmented header that shows
// at once whether the file takes anything, packets in interleaved order,
// and at the end the finish in place as a regular MP4 (mp4_index_writer).
// The muxer writes through its own descriptor of the file, so that the
// file's write errors are told apart from every other failure and a file
// removed from the disk is noticed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"
#include "platform/linux/ffmpeg/mp4_index_writer.h"
#include "platform/media_sink.h"
#include "platform/result.h"

namespace vostrel {

class Mp4Muxer {
 public:
  // Creates (or truncates) `path`; nothing is written before begin().
  // `after_finish_step` sees each write of the finish (tests stop it there).
  static Result<Mp4Muxer, PlatformError> open(const std::filesystem::path& path,
                                              FinishHook after_finish_step = {});

  Mp4Muxer(Mp4Muxer&&) noexcept;
  ~Mp4Muxer();

  // Whether encoders must put their headers in the stream parameters.
  bool wants_global_header() const;

  // A stream for the encoder `codec` (opened): video counts in 100-ns units,
  // audio in the encoder's own time base.
  Result<AVStream*, PlatformError> add_video_stream(const AVCodecContext& codec);
  Result<AVStream*, PlatformError> add_audio_stream(const AVCodecContext& codec);

  // Writes the header, the video track counting `video_timescale` ticks a second.
  SinkStatus begin(int video_timescale);
  // Writes `packet` (in `codec`'s time base) to `stream` and empties it.
  // About once a second it also looks whether the file still has a name on
  // the disk; once a write of the file failed or the file was removed,
  // every later write answers that error and writes nothing.
  SinkStatus write(AVPacket& packet, const AVCodecContext& codec, const AVStream& stream);
  // The last fragment, then the finish in place, then the file is closed.
  // A file that failed or was removed answers its error; one that ran out
  // of room is first cut back to its last whole fragment and finished in
  // place (finish_cut_off), a removed one or one that met another error
  // is only closed.
  SinkStatus finish();

 private:
  struct File;
  Mp4Muxer(std::unique_ptr<File> file, ffmpeg::OutputContext output);
  // The file's own error (a failed write, the file removed), if any.
  std::optional<PlatformError> file_error() const;
  SinkStatus close();

  // Declared first: the I/O context and the descriptor outlive the format context.
  std::unique_ptr<File> file_;
  ffmpeg::OutputContext output_;
};

}  // namespace vostrel
