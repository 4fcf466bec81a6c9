#pragma once

// The H.264 encoder: VAAPI when asked for and one opens, else libx264 with
// the settings chosen for the size, rate and cores. Its pictures sit on the
// frame-rate grid of the track, and its packets go to the muxer.

#include <cstdint>
#include <optional>

#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"
#include "platform/linux/ffmpeg/frame_pool.h"
#include "platform/linux/ffmpeg/mp4_muxer.h"
#include "platform/linux/ffmpeg/x264_settings.h"
#include "platform/media_sink.h"

namespace vostrel {

class VideoEncoder {
 public:
  // Opens an encoder for `type` (VAAPI first when `hardware`, else libx264
  // with the sink's chosen `x264`) and adds its stream to `muxer`.
  SinkStatus open(const VideoOutputType& type, bool hardware, const X264Settings& x264, Mp4Muxer& muxer);
  bool opened() const { return context_ != nullptr; }
  bool has_stream() const { return stream_ != nullptr; }

  int width() const { return context_->width; }
  int height() const { return context_->height; }
  // VAAPI takes NV12 surfaces, libx264 I420 pictures.
  bool hardware() const { return hw_frames_ != nullptr; }
  AVPixelFormat software_format() const { return hw_frames_ ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P; }

  // Encodes `picture` in the frame slot of `timestamp` (100-ns units).
  SinkStatus encode(AVFrame& picture, int64_t timestamp);
  // A file without a single video frame does not play: a recording stopped
  // before its first tick gets one black frame.
  SinkStatus encode_black_frame(FramePool& pool);
  bool has_pictures() const { return have_video_pts_; }
  // Where the last picture ends, in 100-ns units.
  int64_t end() const { return video_end_; }
  // Holds the last picture up to `end` when audio ends after it (see .cpp).
  void extend_last_frame_to(int64_t end);
  // Encodes what the encoder still holds.
  SinkStatus flush();

 private:
  SinkStatus alloc_context(const AVCodec* codec, const VideoOutputType& type, AVPixelFormat format);
  bool open_vaapi(const VideoOutputType& type);
  SinkStatus open_x264(const VideoOutputType& type, const X264Settings& x264);
  SinkStatus encode_slot(AVFrame& picture, int64_t slot);
  SinkStatus drain();

  ffmpeg::CodecContextPtr context_;
  ffmpeg::PacketPtr packet_;
  ffmpeg::BufferRefPtr hw_frames_;  // VAAPI surface pool, when the hardware encoder is used
  ffmpeg::FramePtr hw_frame_;
  Mp4Muxer* muxer_ = nullptr;
  AVStream* stream_ = nullptr;
  bool global_header_ = false;

  uint32_t fps_ = 1;
  bool have_video_pts_ = false;
  int64_t last_slot_ = 0;    // frame slot of the last picture
  int64_t frame_ticks_ = 1;  // one frame in the track's time scale
  int64_t video_end_ = 0;
  int64_t highest_written_pts_ = -1;  // of the video packets in the file
  int64_t last_frame_duration_ = 1;   // track ticks; one frame unless extended
  // Frame slot of the last keyframe asked for.
  std::optional<int64_t> keyframe_slot_;
};

}  // namespace vostrel
