#include "platform/linux/ffmpeg/video_encoder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/linux/ffmpeg/sink_time.h"
#include "platform/linux/ffmpeg/x264_costs.h"

namespace vostrel {
namespace {

using ffmpeg::av_error;
using ffmpeg::encoder_error;

// The last picture is held at most this long for audio that ends after it.
constexpr int64_t kAudioTailLimit = kUnitsPerSecond;
// A video time stamp up to this much before a frame slot still counts as that slot.
constexpr int64_t kSlotTolerance = kUnitsPerSecond / 1000;

}  // namespace

SinkStatus VideoEncoder::open(const VideoOutputType& type, bool hardware, const X264Settings& x264,
                              Mp4Muxer& muxer) {
  packet_.reset(av_packet_alloc());
  if (!packet_) return fail(av_error(AVERROR(ENOMEM)));
  muxer_ = &muxer;
  global_header_ = muxer.wants_global_header();
  if (!(hardware && open_vaapi(type))) {
    if (SinkStatus s = open_x264(type, x264); !s) return s;
  }
  auto stream = muxer.add_video_stream(*context_);
  if (!stream) return fail(stream.take_error());
  stream_ = *stream;
  fps_ = type.fps;
  frame_ticks_ = video_timescale(fps_) / static_cast<int64_t>(fps_);
  return {};
}

// The settings both encoders share: size, rate, bit rate, colour tags.
SinkStatus VideoEncoder::alloc_context(const AVCodec* codec, const VideoOutputType& type,
                                       AVPixelFormat format) {
  context_.reset(avcodec_alloc_context3(codec));
  if (!context_) return fail(av_error(AVERROR(ENOMEM)));
  AVCodecContext* c = context_.get();
  c->width = static_cast<int>(type.width);
  c->height = static_cast<int>(type.height);
  // The encoder counts in the track's own ticks: libx264 given a 100-ns
  // time base spends several times the CPU per frame.
  c->time_base = AVRational{1, video_timescale(type.fps)};
  c->framerate = AVRational{static_cast<int>(type.fps), 1};
  // A keyframe a second of the recording's time: encode_slot asks for one
  // by the frame slots, so dropped frames do not stretch the interval; the
  // encoder's own count (never sooner) stays as a bound.
  c->gop_size = static_cast<int>(type.fps);
  c->pix_fmt = format;
  c->bit_rate = type.bitrate;
  // A one-second buffer at the average rate keeps bursts (scrolling, a
  // full-screen change) from overshooting the requested rate.
  c->rc_max_rate = type.bitrate;
  c->rc_buffer_size = static_cast<int>(std::min<uint32_t>(type.bitrate, INT_MAX));
  c->profile = FF_PROFILE_H264_MAIN;
  c->sample_aspect_ratio = AVRational{1, 1};
  c->field_order = AV_FIELD_PROGRESSIVE;
  // The converter uses the BT.601 matrix into limited range; the colours
  // themselves are sRGB, whose primaries are BT.709's.
  c->colorspace = AVCOL_SPC_SMPTE170M;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->color_range = AVCOL_RANGE_MPEG;
  if (global_header_) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  return {};
}

// A VAAPI device, its NV12 surface pool and the h264_vaapi encoder; false
// (with nothing kept) when any of them does not open.
bool VideoEncoder::open_vaapi(const VideoOutputType& type) {
  AVBufferRef* raw_device = nullptr;
  if (av_hwdevice_ctx_create(&raw_device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) return false;
  ffmpeg::BufferRefPtr device(raw_device);
  const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
  if (!codec) return false;
  ffmpeg::BufferRefPtr frames(av_hwframe_ctx_alloc(device.get()));
  if (!frames) return false;
  auto* pool = reinterpret_cast<AVHWFramesContext*>(frames->data);
  pool->format = AV_PIX_FMT_VAAPI;
  pool->sw_format = AV_PIX_FMT_NV12;
  pool->width = static_cast<int>(type.width);
  pool->height = static_cast<int>(type.height);
  pool->initial_pool_size = 16;
  if (av_hwframe_ctx_init(frames.get()) < 0) return false;
  if (!alloc_context(codec, type, AV_PIX_FMT_VAAPI)) return false;
  context_->hw_frames_ctx = av_buffer_ref(frames.get());
  if (!context_->hw_frames_ctx || avcodec_open2(context_.get(), codec, nullptr) < 0) {
    context_.reset();
    return false;
  }
  hw_frames_ = std::move(frames);
  hw_frame_.reset(av_frame_alloc());
  return hw_frame_ != nullptr;
}

SinkStatus VideoEncoder::open_x264(const VideoOutputType& type, const X264Settings& x264) {
  hw_frames_.reset();
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return fail(av_error(AVERROR_ENCODER_NOT_FOUND, "libx264 encoder not found"));
  if (SinkStatus s = alloc_context(codec, type, AV_PIX_FMT_YUV420P); !s) return s;
  AVCodecContext* c = context_.get();

  // The sink chose the preset (from the measured costs, or as fixed); a
  // fixed preset without a thread count gets the threads it needs.
  av_opt_set(c->priv_data, "preset", x264.preset.c_str(), 0);
  if (x264.zerolatency) av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  c->thread_count = x264.threads > 0 ? x264.threads
                                     : x264_threads(x264.preset, type.width, type.height, type.fps,
                                                    available_cores(), current_x264_costs());
  av_opt_set(c->priv_data, "profile", "main", 0);
  // ultrafast would otherwise drop to CAVLC, which Main allows but the
  // profile flag then reads Constrained Baseline.
  av_opt_set(c->priv_data, "coder", "cabac", 0);
  // Five frames of look-ahead and no extra buffer for the look-ahead
  // thread (the presets use 10 or more, and as many as bframes + 1):
  // measured at 1080p30 veryfast, the encoder then holds 8 frames instead
  // of 17, peak memory falls from 320 to 256 MB, the frames still inside it
  // at stop take 115 ms to flush instead of 235, and CPU stays the same.
  av_opt_set(c->priv_data, "x264-params", "rc-lookahead=5:sync-lookahead=0", 0);
  if (int err = avcodec_open2(c, codec, nullptr); err < 0) return fail(av_error(err));
  return {};
}

// Pictures are stamped on the frame-rate grid of the track: a tick's time
// is rounded down to its frame slot (ticks wake a little after their
// deadline; the tolerance covers deadlines kept in whole nanoseconds,
// which run a little ahead of the exact frame times), and a tick that lands in the slot of the one
// before takes the next slot. With equal steps the B-frame reordering
// offsets are all equal, so the file's edit list starts exactly on its
// first frame and players read the requested frame rate; a skipped tick
// leaves its slot empty, so later frames keep their time.
SinkStatus VideoEncoder::encode(AVFrame& picture, int64_t timestamp) {
  int64_t slot = (std::max<int64_t>(timestamp, 0) + kSlotTolerance) * fps_ / kUnitsPerSecond;
  if (have_video_pts_ && slot <= last_slot_) slot = last_slot_ + 1;
  return encode_slot(picture, slot);
}

SinkStatus VideoEncoder::encode_black_frame(FramePool& pool) {
  auto picture = pool.take();
  if (!picture) return fail(picture.take_error());
  AVFrame& black = **picture;
  if (int err = av_frame_make_writable(&black); err < 0) return fail(av_error(err));
  for (int plane = 0; plane < AV_NUM_DATA_POINTERS && black.data[plane]; ++plane) {
    const int rows = plane == 0 ? black.height : (black.height + 1) / 2;
    std::memset(black.data[plane], plane == 0 ? 16 : 128, static_cast<size_t>(black.linesize[plane]) * rows);
  }
  return encode_slot(black, 0);
}

// Audio queued after the last tick (the shutdown drain) may end after the
// video: the last picture then stays up until the audio ends, when that
// frame is still inside the encoder (with look-ahead it always is).
void VideoEncoder::extend_last_frame_to(int64_t end) {
  if (!have_video_pts_ || end <= video_end_ || end - video_end_ > kAudioTailLimit) return;
  const int64_t last = last_slot_ * frame_ticks_;
  if (highest_written_pts_ >= last) return;  // its packet is in the file already
  last_frame_duration_ =
      std::max(frame_ticks_, av_rescale_q(end, kTimeBase100ns, context_->time_base) - last);
  video_end_ = end;
}

SinkStatus VideoEncoder::flush() {
  SinkStatus sent = {};
  if (int err = avcodec_send_frame(context_.get(), nullptr); err < 0)
    sent = fail(encoder_error(*context_, err));
  SinkStatus drained = drain();
  return sent.ok() ? std::move(drained) : std::move(sent);
}

SinkStatus VideoEncoder::encode_slot(AVFrame& picture, int64_t slot) {
  picture.pts = slot * frame_ticks_;
  // A keyframe once a second of slots has passed since the last one asked for.
  const bool keyframe = !keyframe_slot_ || slot - *keyframe_slot_ >= static_cast<int64_t>(fps_);
  if (keyframe) keyframe_slot_ = slot;
  picture.pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  last_frame_duration_ = frame_ticks_;
  last_slot_ = slot;
  have_video_pts_ = true;
  video_end_ = (slot + 1) * kUnitsPerSecond / fps_;
  AVFrame* input = &picture;
  if (hw_frames_) {
    av_frame_unref(hw_frame_.get());
    if (int err = av_hwframe_get_buffer(hw_frames_.get(), hw_frame_.get(), 0); err < 0)
      return fail(encoder_error(*context_, err));
    if (int err = av_hwframe_transfer_data(hw_frame_.get(), &picture, 0); err < 0)
      return fail(encoder_error(*context_, err));
    hw_frame_->pts = picture.pts;
    hw_frame_->pict_type = picture.pict_type;
    input = hw_frame_.get();
  }
  int err = avcodec_send_frame(context_.get(), input);
  SinkStatus drained = drain();
  if (err < 0) return fail(encoder_error(*context_, err));
  return drained;
}

SinkStatus VideoEncoder::drain() {
  SinkStatus result = {};
  for (;;) {
    int err = avcodec_receive_packet(context_.get(), packet_.get());
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
    if (err < 0) return fail(encoder_error(*context_, err));
    // libx264 leaves packet durations 0: one frame slot each, the last
    // picture as long as extend_last_frame_to made it.
    const bool last = packet_->pts == last_slot_ * frame_ticks_;
    packet_->duration = last ? last_frame_duration_ : frame_ticks_;
    highest_written_pts_ = std::max(highest_written_pts_, packet_->pts);
    if (SinkStatus s = muxer_->write(*packet_, *context_, *stream_); !s && result.ok()) result = std::move(s);
  }
  return result;
}

}  // namespace vostrel
