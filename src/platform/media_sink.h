#pragma once

// The media sink: an MP4 file with one H.264 video stream and one AAC audio
// stream. The recording thread declares the two streams, begins writing,
// writes samples for the whole recording and finalizes the file. Every
// method is called on the recording thread only, one at a time; each may
// block for the encoding and file writes it does. Failures are platform
// errors; the caller adds its step's text.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "platform/frame_buffer.h"
#include "platform/platform_error.h"
#include "platform/result.h"

namespace vostrel {

using SinkStatus = Result<void, PlatformError>;

// H.264 Main profile, progressive, square pixels.
struct VideoOutputType {
  uint32_t width = 0;    // encoded width, even
  uint32_t height = 0;   // encoded height, even
  uint32_t fps = 1;      // frame rate fps/1
  uint32_t bitrate = 0;  // average, bits per second
};

// BGRA frames of the source size (FrameBuffer), at the same frame rate.
struct VideoInputType {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 1;
};

// AAC, 16 bits, 48000 Hz, stereo, 16000 bytes (128 kbit) per second.
struct AudioOutputType {
  uint32_t bits_per_sample = 16;
  uint32_t sample_rate = 48000;
  uint32_t channels = 2;
  uint32_t avg_bytes_per_second = 16000;
};

// Interleaved 32-bit float, 48000 Hz, stereo.
struct AudioInputType {
  uint32_t bits_per_sample = 32;
  uint32_t sample_rate = 48000;
  uint32_t channels = 2;
  uint32_t block_alignment = 8;
  uint32_t avg_bytes_per_second = 384000;
};

class MediaSink {
 public:
  // Destroying a sink that was not finalized closes its file as it is
  // (nothing is deleted) and releases everything.
  virtual ~MediaSink() = default;

  // Declares the video stream and opens its encoder. Fails when no encoder
  // accepts the type; nothing is written yet.
  virtual SinkStatus add_video_stream(const VideoOutputType& type) = 0;
  // Declares what write_video will be given; after add_video_stream.
  virtual SinkStatus set_video_input(const VideoInputType& type) = 0;
  // Declares the audio stream and opens its encoder.
  virtual SinkStatus add_audio_stream(const AudioOutputType& type) = 0;
  // Declares what write_audio will be given; after add_audio_stream.
  virtual SinkStatus set_audio_input(const AudioInputType& type) = 0;
  // Writes the file header. Fails when the file cannot be written.
  virtual SinkStatus begin_writing() = 0;

  // One video frame of the input size at `timestamp` (100-ns units since the
  // recording's start) lasting `duration` (at least 1). Encodes it and writes
  // whatever the encoder gives; a failure loses at most this frame's data and
  // later calls go on.
  virtual SinkStatus write_video(const FrameBuffer& frame, int64_t timestamp, int64_t duration) = 0;
  // Interleaved stereo samples starting at `timestamp`. Audio keeps its own
  // running position: a timestamp past that position leaves silence in the
  // file, so later audio stays at its time.
  virtual SinkStatus write_audio(std::span<const float> samples, int64_t timestamp, int64_t duration) = 0;

  // Flushes both encoders, finishes the file (a regular MP4 with its index)
  // and closes it. Reports the first failure, write errors on the file
  // included; a file that cannot be finished is left as it was written, in
  // fragments that play. Called once.
  virtual SinkStatus finalize() = 0;
};

// Whether a failed write means that the file itself can take nothing more:
// its storage is full, too small, read-only or gone, the file was removed
// from the disk, or writing it met an I/O error. Later writes would fail the
// same way, so the recording ends at the first one. The codes are negative
// errno values; a sink answers them only for the writes of its file, and an
// encoder's failure with a code of its own (an EIO of a hardware encoder
// drops that frame and never ends the recording).
inline bool ends_writing(const PlatformError& error) {
  switch (-static_cast<int32_t>(error.code)) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EIO:
    case EROFS:
    case ENODEV:
    case ENXIO:
    case EBADF:
    case ENOENT:
      return true;
    default:
      return false;
  }
}

// Creates the sink on `path`, creating (or truncating) the file. Called on
// the recording thread; fails when the file cannot be created.
using MediaSinkFactory =
    std::function<Result<std::unique_ptr<MediaSink>, PlatformError>(const std::filesystem::path& path)>;

}  // namespace vostrel
