#pragma once

// RAII owners for the FFmpeg objects the media sink uses, and the
// conversion of an FFmpeg error code into a PlatformError. Only this file
// and the FFmpeg backends include FFmpeg's headers.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <memory>
#include <string_view>

#include "platform/platform_error.h"

namespace vostrel::ffmpeg {

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

struct BufferRefDeleter {
  void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
using BufferRefPtr = std::unique_ptr<AVBufferRef, BufferRefDeleter>;

struct DictionaryDeleter {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

// An I/O context over the caller's own file (avio_alloc_context). Freeing
// it writes what its buffer still holds; the file itself stays open.
struct IoContextDeleter {
  void operator()(AVIOContext* io) const {
    avio_flush(io);
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextDeleter>;

// An output format context and the file it writes. Destroying it closes the
// file (without a trailer) and frees the context; a custom I/O context
// (AVFMT_FLAG_CUSTOM_IO) is its owner's to close.
class OutputContext {
 public:
  OutputContext() = default;
  explicit OutputContext(AVFormatContext* context) : context_(context) {}
  OutputContext(OutputContext&& other) noexcept : context_(other.context_) { other.context_ = nullptr; }
  OutputContext& operator=(OutputContext&&) = delete;
  OutputContext(const OutputContext&) = delete;
  ~OutputContext() { close(); }

  AVFormatContext* get() const { return context_; }
  AVFormatContext* operator->() const { return context_; }

  // Closes the file and frees the context; answers the close's error code.
  int close() {
    if (!context_) return 0;
    int result = 0;
    if (context_->pb && !(context_->oformat->flags & AVFMT_NOFILE) &&
        !(context_->flags & AVFMT_FLAG_CUSTOM_IO))
      result = avio_closep(&context_->pb);
    avformat_free_context(context_);
    context_ = nullptr;
    return result;
  }

 private:
  AVFormatContext* context_ = nullptr;
};

// The error's text from av_strerror, with its code as 32 bits.
PlatformError av_error(int code);
// An error of ours, carried with an FFmpeg code.
PlatformError av_error(int code, std::string_view message);
// A failure of the encoder `codec` (sending a picture or samples, taking a
// packet): AVERROR_EXTERNAL with the encoder's name and the text of its own
// code. An encoder's EIO is not the file's, and must not read as a write
// error of the file (see ends_writing).
PlatformError encoder_error(const AVCodecContext& codec, int code);
// A call the sink cannot take (out of order, an unsupported type), as EINVAL.
inline PlatformError invalid(std::string_view message) {
  return av_error(AVERROR(EINVAL), message);
}

}  // namespace vostrel::ffmpeg
