#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"

namespace vostrel::ffmpeg {

PlatformError av_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return PlatformError::from_signed(code, text);
}

PlatformError av_error(int code, std::string_view message) {
  return PlatformError::from_signed(code, message);
}

}  // namespace vostrel::ffmpeg
