/*
 * Converts FFmpeg error codes into PlatformErrors: the plain form carries av_strerror's text,
 * while an encoder's failure is recast as AVERROR_EXTERNAL with its own text.
 */
#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"

#include <string>

namespace vostrel::ffmpeg {

PlatformError av_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return PlatformError::from_signed(code, text);
}

PlatformError av_error(int code, std::string_view message) {
  return PlatformError::from_signed(code, message);
}

PlatformError encoder_error(const AVCodecContext& codec, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  // A context without a codec is named unknown.
  const std::string name = codec.codec ? codec.codec->name : "unknown";
  return PlatformError::from_signed(AVERROR_EXTERNAL, name + " encoder: " + text);
}

}  // namespace vostrel::ffmpeg
