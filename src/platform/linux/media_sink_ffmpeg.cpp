#include "platform/linux/media_sink_ffmpeg.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/audio_clock_follower.h"
#include "common/ordered_worker.h"
#include "platform/linux/ffmpeg_wrappers.h"
#include "platform/linux/yuv_converter_libyuv.h"

namespace vostrel {
namespace {

using ffmpeg::av_error;

constexpr AVRational kTimeBase100ns{1, 10'000'000};
constexpr int64_t kUnitsPerSecond = 10'000'000;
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
// The last picture is held at most this long for audio that ends after it.
constexpr int64_t kAudioTailLimit = kUnitsPerSecond;
// A video time stamp up to this much before a frame slot still counts as that slot.
constexpr int64_t kSlotTolerance = kUnitsPerSecond / 1000;

// Converted frames waiting for the encoder thread. A few absorb the
// encoder's uneven pace (frame threads hand back packets in bursts); when
// they are all taken, write_video waits for a place for one frame interval
// at most, then drops the frame. The writing loop must not be held longer:
// it also drains the mixer's packets, whose queue holds 160 ms, and an
// encoder slower than the frame rate held it for a second at a time, so the
// audio lost a fifth of its sound. Dropped frames leave their slots empty
// (the picture before stays up) and are reported once a second at most.
constexpr size_t kEncoderQueueFrames = 3;
// The wait of a sink told to wait for room: longer than any encoder takes
// for a frame (a wait without end would hide a hung encoder).
constexpr auto kWaitForRoom = std::chrono::minutes(1);
constexpr auto kDropReportInterval = std::chrono::seconds(1);

// Frame threads at most: more only add memory (each holds frames of its own).
constexpr unsigned kMaxX264Threads = 8;
// Frame threads at least, where the cores allow: the frames still inside the
// encoder at stop are flushed by as many threads, and with 3 the stop of a
// 1080p30 recording took 0.20 s instead of 0.15 s.
constexpr unsigned kMinX264Threads = 4;

PlatformError invalid(const char* message) {
  return av_error(AVERROR(EINVAL), message);
}

// CPU milliseconds per 1920x1080 frame for each preset, conversion and
// muxing included (about 6 ms on the writing thread): x264's own cost on an
// idle 8-core machine plus that overhead. bench/encoder_bench measures them
// again; under load every figure grows, the order stays.
struct PresetCost {
  const char* preset;
  bool zerolatency;
  double ms_per_1080p_frame;
};
constexpr std::array<PresetCost, 3> kPresets = {{
    {"veryfast", false, 43.0},
    {"superfast", false, 26.0},
    {"ultrafast", false, 15.0},
}};

// Smallest multiple of fps that is at least 90000, so 100-ns time stamps of
// a steady rate land on whole ticks and the frame rate reads fps/1.
int video_timescale(uint32_t fps) {
  int64_t f = std::max<uint32_t>(fps, 1);
  int64_t scale = ((90000 + f - 1) / f) * f;
  return static_cast<int>(std::min<int64_t>(scale, INT_MAX));
}

// Pictures of the encoded size, handed from the recording thread to the
// encoder thread and back, so no frame is allocated per tick.
class FramePool {
 public:
  FramePool(int width, int height, AVPixelFormat format) : width_(width), height_(height), format_(format) {}

  Result<ffmpeg::FramePtr, PlatformError> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        ffmpeg::FramePtr frame = std::move(free_.back());
        free_.pop_back();
        return frame;
      }
    }
    ffmpeg::FramePtr frame(av_frame_alloc());
    if (!frame) return fail(av_error(AVERROR(ENOMEM)));
    frame->format = format_;
    frame->width = width_;
    frame->height = height_;
    frame->color_range = AVCOL_RANGE_MPEG;
    frame->colorspace = AVCOL_SPC_SMPTE170M;
    if (int err = av_frame_get_buffer(frame.get(), 0); err < 0) return fail(av_error(err));
    return frame;
  }

  void give(ffmpeg::FramePtr frame) {
    if (!frame) return;
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(frame));
  }

 private:
  const int width_, height_;
  const AVPixelFormat format_;
  std::mutex mutex_;
  std::vector<ffmpeg::FramePtr> free_;
};

// One unit of work for the encoder thread: a converted picture or a block
// of interleaved audio samples.
struct EncoderJob {
  ffmpeg::FramePtr picture;  // null for audio
  std::vector<float> samples;
  int64_t timestamp = 0;
};

// A failure the encoder thread met, handed to the next write call of its kind.
class PendingError {
 public:
  void keep(SinkStatus status) {
    if (status.ok()) return;
    std::lock_guard lock(mutex_);
    if (!error_) error_ = status.error();
  }
  std::optional<PlatformError> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(error_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<PlatformError> error_;
};

// Threads: declaring the streams, write_video's conversion and finalize run
// on the recording thread; encoding and muxing run on the encoder thread,
// which begin_writing starts and finalize (or the destructor) drains and ends.
class FfmpegMediaSink final : public MediaSink {
 public:
  explicit FfmpegMediaSink(ffmpeg::OutputContext output, FfmpegSinkOptions options)
      : output_(std::move(output)), options_(std::move(options)), packet_(av_packet_alloc()) {}
  ~FfmpegMediaSink() override {
    // The encoder thread uses everything below: it ends first.
    if (worker_) worker_->finish();
  }

  SinkStatus add_video_stream(const VideoOutputType& type) override {
    if (type.width == 0 || type.height == 0 || type.width % 2 || type.height % 2 || type.fps == 0) {
      return fail(invalid("unsupported video output type"));
    }
    if (!packet_) return fail(av_error(AVERROR(ENOMEM)));
    if (!(options_.hardware && open_vaapi_encoder(type))) {
      if (SinkStatus s = open_x264_encoder(type); !s) return s;
    }
    AVCodecContext* c = video_.get();

    video_stream_ = avformat_new_stream(output_.get(), nullptr);
    if (!video_stream_) return fail(av_error(AVERROR(ENOMEM)));
    video_stream_->time_base = kTimeBase100ns;
    video_stream_->avg_frame_rate = c->framerate;
    video_stream_->sample_aspect_ratio = c->sample_aspect_ratio;
    if (int err = avcodec_parameters_from_context(video_stream_->codecpar, c); err < 0)
      return fail(av_error(err));
    fps_ = type.fps;
    frame_ticks_ = video_timescale(fps_) / static_cast<int64_t>(fps_);
    frame_interval_ = std::chrono::nanoseconds(1'000'000'000 / fps_);
    return {};
  }

  SinkStatus set_video_input(const VideoInputType& type) override {
    if (!video_) return fail(invalid("no video stream"));
    if (type.width == 0 || type.height == 0) return fail(invalid("unsupported video input type"));
    input_width_ = type.width;
    input_height_ = type.height;
    converter_.emplace(type.width, type.height, static_cast<uint32_t>(video_->width),
                       static_cast<uint32_t>(video_->height), hw_frames_ ? YuvLayout::nv12 : YuvLayout::i420);
    pool_.emplace(video_->width, video_->height, software_format());
    // One picture made now: a failing allocation shows in the set-up.
    auto first = pool_->take();
    if (!first) return fail(first.take_error());
    pool_->give(std::move(*first));
    return {};
  }

  SinkStatus add_audio_stream(const AudioOutputType& type) override {
    if (type.sample_rate != 48000 || type.channels != 2)
      return fail(invalid("unsupported audio output type"));
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return fail(av_error(AVERROR_ENCODER_NOT_FOUND, "aac encoder not found"));
    audio_.reset(avcodec_alloc_context3(codec));
    if (!audio_) return fail(av_error(AVERROR(ENOMEM)));
    AVCodecContext* c = audio_.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = static_cast<int>(type.sample_rate);
    av_channel_layout_default(&c->ch_layout, static_cast<int>(type.channels));
    c->bit_rate = int64_t{type.avg_bytes_per_second} * 8;
    c->time_base = AVRational{1, c->sample_rate};
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int err = avcodec_open2(c, codec, nullptr); err < 0) return fail(av_error(err));

    audio_stream_ = avformat_new_stream(output_.get(), nullptr);
    if (!audio_stream_) return fail(av_error(AVERROR(ENOMEM)));
    audio_stream_->time_base = c->time_base;
    if (int err = avcodec_parameters_from_context(audio_stream_->codecpar, c); err < 0)
      return fail(av_error(err));
    return {};
  }

  SinkStatus set_audio_input(const AudioInputType& type) override {
    if (!audio_) return fail(invalid("no audio stream"));
    if (type.sample_rate != static_cast<uint32_t>(audio_->sample_rate) || type.channels != 2 ||
        type.bits_per_sample != 32) {
      return fail(invalid("unsupported audio input type"));
    }
    audio_frame_.reset(av_frame_alloc());
    if (!audio_frame_) return fail(av_error(AVERROR(ENOMEM)));
    frame_size_ = audio_->frame_size > 0 ? audio_->frame_size : 1024;
    audio_frame_->format = audio_->sample_fmt;
    audio_frame_->sample_rate = audio_->sample_rate;
    audio_frame_->nb_samples = frame_size_;
    if (int err = av_channel_layout_copy(&audio_frame_->ch_layout, &audio_->ch_layout); err < 0) {
      return fail(av_error(err));
    }
    if (int err = av_frame_get_buffer(audio_frame_.get(), 0); err < 0) return fail(av_error(err));
    pending_.reserve(static_cast<size_t>(frame_size_) * 2 * 8);
    return {};
  }

  SinkStatus begin_writing() override {
    if (!video_stream_ || !audio_stream_ || !converter_ || !audio_frame_)
      return fail(invalid("streams not declared"));
    AVDictionary* raw = nullptr;
    av_dict_set_int(&raw, "video_track_timescale", video_timescale(fps_), 0);
    // Fragmented: the index of the first fragment, then one fragment per
    // keyframe (about a second), each complete on disk once written. A
    // recording cut off (killed, disk full, power lost) plays up to its
    // last fragment; finalize adds the random-access index at the end.
    av_dict_set(&raw, "movflags", "frag_keyframe+delay_moov+default_base_moof", 0);
    // Each fragment goes to the file when it is cut, not when the I/O buffer
    // fills (a still screen fills it only every few seconds).
    output_->flush_packets = 1;
    std::unique_ptr<AVDictionary, ffmpeg::DictionaryDeleter> muxer_options(raw);
    AVDictionary* opts = muxer_options.release();
    int err = avformat_write_header(output_.get(), &opts);
    muxer_options.reset(opts);
    if (err >= 0 && output_->pb && avio_tell(output_->pb) == 0) {
      // The header waits for the first fragment: one byte (overwritten by the
      // header later) shows now whether the file takes anything at all.
      avio_w8(output_->pb, 0);
      avio_flush(output_->pb);
      if (output_->pb->error >= 0) avio_seek(output_->pb, 0, SEEK_SET);
    }
    if (err >= 0 && output_->pb) {
      avio_flush(output_->pb);
      if (output_->pb->error < 0) err = output_->pb->error;
    }
    if (err < 0) return fail(av_error(err));
    header_written_ = true;
    try {
      worker_.emplace(kEncoderQueueFrames, [this](EncoderJob& job) { run_job(job); });
    } catch (const std::exception&) {
      header_written_ = false;
      return fail(av_error(AVERROR(EAGAIN), "cannot start the encoder thread"));
    }
    return {};
  }

  // Converts on the calling thread (the frame may change once the call has
  // returned) and queues the picture for the encoder thread.
  // The duration is not needed: pictures take one frame slot each.
  SinkStatus write_video(const FrameBuffer& frame, int64_t timestamp, int64_t /*duration*/) override {
    if (!header_written_) return fail(invalid("not writing"));
    if (frame.width != input_width_ || frame.height != input_height_ ||
        frame.bgra.size() < frame.stride() * frame.height) {
      return fail(invalid("frame size differs from the video input"));
    }
    auto picture = pool_->take();
    if (!picture) return fail(picture.take_error());
    if (int err = av_frame_make_writable(picture->get()); err < 0) return fail(av_error(err));
    converter_->convert(frame.bgra.data(), frame.stride(), (*picture)->data, (*picture)->linesize);

    EncoderJob job{std::move(*picture), {}, timestamp};
    const Admission admitted = worker_->push_bounded(
        std::move(job), options_.wait_for_room ? kWaitForRoom : frame_interval_);
    if (admitted != Admission::queued) pool_->give(std::move(job.picture));
    if (std::optional<PlatformError> error = video_error_.take()) return fail(std::move(*error));
    if (admitted == Admission::full) return dropped_frame();
    if (admitted == Admission::closed) return fail(invalid("not writing"));
    return {};
  }

  // Counts a frame the encoder had no room for; the first drop and then one
  // drop a second answer an error that says how many were dropped.
  SinkStatus dropped_frame() {
    ++dropped_frames_;
    const auto now = std::chrono::steady_clock::now();
    if (last_drop_report_ && now - *last_drop_report_ < kDropReportInterval) return {};
    last_drop_report_ = now;
    const int64_t count = std::exchange(dropped_frames_, 0);
    const std::string text =
        "encoder behind, " + std::to_string(count) + (count == 1 ? " frame" : " frames") + " dropped";
    return fail(av_error(AVERROR(EAGAIN), text.c_str()));
  }

  // Audio keeps a running sample position; the duration follows from the samples.
  SinkStatus write_audio(std::span<const float> samples, int64_t timestamp, int64_t /*duration*/) override {
    if (!header_written_) return fail(invalid("not writing"));
    EncoderJob job{nullptr, std::vector<float>(samples.begin(), samples.end()), timestamp};
    if (worker_->push(std::move(job)) != Admission::queued) return fail(invalid("not writing"));
    if (std::optional<PlatformError> error = audio_error_.take()) return fail(std::move(*error));
    return {};
  }

  SinkStatus finalize() override {
    if (!header_written_) return fail(invalid("not writing"));
    header_written_ = false;
    // Every queued frame and block is encoded before the encoders are flushed.
    worker_->finish();
    SinkStatus first = {};
    auto keep = [&first](SinkStatus s) {
      if (first.ok() && !s.ok()) first = std::move(s);
    };

    if (!have_video_pts_) keep(encode_black_frame());
    extend_last_frame_to(written_audio_time());
    if (int err = avcodec_send_frame(video_.get(), nullptr); err < 0) keep(fail(av_error(err)));
    keep(drain_video());
    // The audio track lasts at least as long as the video.
    keep(append_silence(audio_units_to_samples(video_end_) - audio_position_));
    keep(encode_full_audio_frames());
    keep(encode_last_audio_frame());
    if (int err = avcodec_send_frame(audio_.get(), nullptr); err < 0) keep(fail(av_error(err)));
    keep(drain_audio());

    if (int err = av_write_trailer(output_.get()); err < 0) keep(fail(av_error(err)));
    if (output_->pb) {
      avio_flush(output_->pb);
      if (output_->pb->error < 0) keep(fail(av_error(output_->pb->error)));
    }
    if (int err = output_.close(); err < 0) keep(fail(av_error(err)));
    return first;
  }

 private:
  // On the encoder thread, in the order the recording thread wrote.
  void run_job(EncoderJob& job) {
    if (job.picture) {
      video_error_.keep(encode_picture(*job.picture, job.timestamp));
      pool_->give(std::move(job.picture));
    } else {
      audio_error_.keep(encode_samples(job.samples, job.timestamp));
    }
  }

  // Audio queued after the last tick (the shutdown drain) may end after the
  // video: the last picture then stays up until the audio ends, when that
  // frame is still inside the encoder (with look-ahead it always is).
  void extend_last_frame_to(int64_t end) {
    if (!have_video_pts_ || end <= video_end_ || end - video_end_ > kAudioTailLimit) return;
    const int64_t last = last_slot_ * frame_ticks_;
    if (highest_written_pts_ >= last) return;  // its packet is in the file already
    last_frame_duration_ =
        std::max(frame_ticks_, av_rescale_q(end, kTimeBase100ns, video_->time_base) - last);
    video_end_ = end;
  }

  // Pictures are stamped on the frame-rate grid of the track: a tick's time
  // is rounded down to its frame slot (ticks wake a little after their
  // deadline; the tolerance covers deadlines kept in whole nanoseconds,
  // which run a little ahead of the exact frame times), and a tick that lands in the slot of the one
  // before takes the next slot. With equal steps the B-frame reordering
  // offsets are all equal, so the file's edit list starts exactly on its
  // first frame and players read the requested frame rate; a skipped tick
  // leaves its slot empty, so later frames keep their time.
  SinkStatus encode_picture(AVFrame& picture, int64_t timestamp) {
    int64_t slot = (std::max<int64_t>(timestamp, 0) + kSlotTolerance) * fps_ / kUnitsPerSecond;
    if (have_video_pts_ && slot <= last_slot_) slot = last_slot_ + 1;
    fill_audio_gap_up_to(timestamp - kAudioLagLimit);
    return encode_video(picture, slot);
  }

  SinkStatus encode_samples(std::span<const float> samples, int64_t timestamp) {
    size_t frames = samples.size() / 2;
    const int64_t position = written_audio_time();
    SinkStatus result = {};
    std::vector<float> resized;
    if (timestamp - position > kAudioGapTolerance) {
      result = append_silence(audio_units_to_samples(timestamp) - audio_position_);
      clock_follower_.reset();
    } else if (position - timestamp > kAudioAheadLimit) {
      int64_t excess = audio_position_ - audio_units_to_samples(timestamp);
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
    pending_.insert(pending_.end(), samples.begin(),
                    samples.begin() + static_cast<std::ptrdiff_t>(frames * 2));
    audio_position_ += static_cast<int64_t>(frames);
    SinkStatus encoded = encode_full_audio_frames();
    return result.ok() ? std::move(encoded) : std::move(result);
  }

  // The settings both encoders share: size, rate, bit rate, colour tags.
  SinkStatus alloc_video_context(const AVCodec* codec, const VideoOutputType& type, AVPixelFormat format) {
    video_.reset(avcodec_alloc_context3(codec));
    if (!video_) return fail(av_error(AVERROR(ENOMEM)));
    AVCodecContext* c = video_.get();
    c->width = static_cast<int>(type.width);
    c->height = static_cast<int>(type.height);
    // The encoder counts in the track's own ticks: libx264 given a 100-ns
    // time base spends several times the CPU per frame.
    c->time_base = AVRational{1, video_timescale(type.fps)};
    c->framerate = AVRational{static_cast<int>(type.fps), 1};
    // A keyframe a second: the file's fragments, and so what survives a cut.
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
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return {};
  }

  // A VAAPI device, its NV12 surface pool and the h264_vaapi encoder; false
  // (with nothing kept) when any of them does not open.
  bool open_vaapi_encoder(const VideoOutputType& type) {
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
    if (!alloc_video_context(codec, type, AV_PIX_FMT_VAAPI)) return false;
    video_->hw_frames_ctx = av_buffer_ref(frames.get());
    if (!video_->hw_frames_ctx || avcodec_open2(video_.get(), codec, nullptr) < 0) {
      video_.reset();
      return false;
    }
    hw_frames_ = std::move(frames);
    hw_frame_.reset(av_frame_alloc());
    return hw_frame_ != nullptr;
  }

  SinkStatus open_x264_encoder(const VideoOutputType& type) {
    hw_frames_.reset();
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return fail(av_error(AVERROR_ENCODER_NOT_FOUND, "libx264 encoder not found"));
    if (SinkStatus s = alloc_video_context(codec, type, AV_PIX_FMT_YUV420P); !s) return s;
    AVCodecContext* c = video_.get();

    X264Settings x264 = options_.x264.preset.empty()
                            ? choose_x264_settings(type.width, type.height, type.fps, available_cores())
                            : options_.x264;
    av_opt_set(c->priv_data, "preset", x264.preset.c_str(), 0);
    if (x264.zerolatency) av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    c->thread_count = x264.threads > 0
                          ? x264.threads
                          : x264_threads(x264.preset, type.width, type.height, type.fps, available_cores());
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

  SinkStatus encode_video(AVFrame& picture, int64_t slot) {
    picture.pts = slot * frame_ticks_;
    last_frame_duration_ = frame_ticks_;
    last_slot_ = slot;
    have_video_pts_ = true;
    video_end_ = (slot + 1) * kUnitsPerSecond / fps_;
    AVFrame* input = &picture;
    if (hw_frames_) {
      av_frame_unref(hw_frame_.get());
      if (int err = av_hwframe_get_buffer(hw_frames_.get(), hw_frame_.get(), 0); err < 0)
        return fail(av_error(err));
      if (int err = av_hwframe_transfer_data(hw_frame_.get(), &picture, 0); err < 0)
        return fail(av_error(err));
      hw_frame_->pts = picture.pts;
      input = hw_frame_.get();
    }
    int err = avcodec_send_frame(video_.get(), input);
    SinkStatus drained = drain_video();
    if (err < 0) return fail(av_error(err));
    return drained;
  }

  // A file without a single video frame does not play: a recording stopped
  // before its first tick gets one black frame.
  SinkStatus encode_black_frame() {
    auto picture = pool_->take();
    if (!picture) return fail(picture.take_error());
    AVFrame& black = **picture;
    if (int err = av_frame_make_writable(&black); err < 0) return fail(av_error(err));
    for (int plane = 0; plane < AV_NUM_DATA_POINTERS && black.data[plane]; ++plane) {
      const int rows = plane == 0 ? black.height : (black.height + 1) / 2;
      std::memset(black.data[plane], plane == 0 ? 16 : 128,
                  static_cast<size_t>(black.linesize[plane]) * rows);
    }
    return encode_video(black, 0);
  }

  AVPixelFormat software_format() const { return hw_frames_ ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P; }

  int64_t written_audio_time() const { return audio_position_ * kUnitsPerSecond / audio_->sample_rate; }
  int64_t audio_units_to_samples(int64_t units) const {
    return units * audio_->sample_rate / kUnitsPerSecond;
  }

  void fill_audio_gap_up_to(int64_t time) {
    if (!audio_frame_ || time <= written_audio_time()) return;
    // A failure here shows again at the next audio or video write.
    (void)append_silence(audio_units_to_samples(time) - audio_position_);
  }

  SinkStatus append_silence(int64_t frames) {
    SinkStatus result = {};
    while (frames > 0) {
      int64_t chunk = std::min<int64_t>(frames, frame_size_);
      pending_.insert(pending_.end(), static_cast<size_t>(chunk) * 2, 0.0f);
      audio_position_ += chunk;
      frames -= chunk;
      if (SinkStatus s = encode_full_audio_frames(); !s && result.ok()) result = std::move(s);
    }
    return result;
  }

  SinkStatus encode_audio_frame(const float* interleaved, int count) {
    if (int err = av_frame_make_writable(audio_frame_.get()); err < 0) return fail(av_error(err));
    float* left = reinterpret_cast<float*>(audio_frame_->data[0]);
    float* right = reinterpret_cast<float*>(audio_frame_->data[1]);
    for (int i = 0; i < count; ++i) {
      left[i] = interleaved[2 * i];
      right[i] = interleaved[2 * i + 1];
    }
    audio_frame_->nb_samples = count;
    audio_frame_->pts = audio_encoded_;
    audio_encoded_ += count;
    int err = avcodec_send_frame(audio_.get(), audio_frame_.get());
    audio_frame_->nb_samples = frame_size_;
    SinkStatus drained = drain_audio();
    if (err < 0) return fail(av_error(err));
    return drained;
  }

  SinkStatus encode_full_audio_frames() {
    SinkStatus result = {};
    const size_t frame_values = static_cast<size_t>(frame_size_) * 2;
    size_t offset = 0;
    while (pending_.size() - offset >= frame_values) {
      SinkStatus s = encode_audio_frame(pending_.data() + offset, frame_size_);
      if (!s && result.ok()) result = std::move(s);
      offset += frame_values;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
    return result;
  }

  SinkStatus encode_last_audio_frame() {
    if (pending_.empty()) return {};
    int count = static_cast<int>(pending_.size() / 2);
    if (!(audio_->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)) {
      pending_.resize(static_cast<size_t>(frame_size_) * 2, 0.0f);
      count = frame_size_;
    }
    SinkStatus s = encode_audio_frame(pending_.data(), count);
    pending_.clear();
    return s;
  }

  SinkStatus drain_video() {
    SinkStatus result = {};
    for (;;) {
      int err = avcodec_receive_packet(video_.get(), packet_.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
      if (err < 0) return fail(av_error(err));
      // libx264 leaves packet durations 0: one frame slot each, the last
      // picture as long as extend_last_frame_to made it.
      const bool last = packet_->pts == last_slot_ * frame_ticks_;
      packet_->duration = last ? last_frame_duration_ : frame_ticks_;
      highest_written_pts_ = std::max(highest_written_pts_, packet_->pts);
      if (SinkStatus s = write_packet(video_.get(), video_stream_); !s && result.ok()) result = std::move(s);
    }
    return result;
  }

  SinkStatus drain_audio() {
    SinkStatus result = {};
    for (;;) {
      int err = avcodec_receive_packet(audio_.get(), packet_.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
      if (err < 0) return fail(av_error(err));
      if (SinkStatus s = write_packet(audio_.get(), audio_stream_); !s && result.ok()) result = std::move(s);
    }
    return result;
  }

  SinkStatus write_packet(AVCodecContext* codec, AVStream* stream) {
    packet_->stream_index = stream->index;
    av_packet_rescale_ts(packet_.get(), codec->time_base, stream->time_base);
    int err = av_interleaved_write_frame(output_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (err < 0) return fail(av_error(err));
    return {};
  }

  ffmpeg::OutputContext output_;
  FfmpegSinkOptions options_;
  ffmpeg::PacketPtr packet_;
  ffmpeg::CodecContextPtr video_;
  ffmpeg::CodecContextPtr audio_;
  AVStream* video_stream_ = nullptr;
  AVStream* audio_stream_ = nullptr;
  std::optional<YuvConverter> converter_;
  std::optional<FramePool> pool_;
  ffmpeg::BufferRefPtr hw_frames_;  // VAAPI surface pool, when the hardware encoder is used
  ffmpeg::FramePtr hw_frame_;
  ffmpeg::FramePtr audio_frame_;
  uint32_t fps_ = 1;
  std::chrono::nanoseconds frame_interval_{1'000'000'000};
  int64_t dropped_frames_ = 0;  // since the last report
  std::optional<std::chrono::steady_clock::time_point> last_drop_report_;
  uint32_t input_width_ = 0;
  uint32_t input_height_ = 0;
  bool header_written_ = false;

  bool have_video_pts_ = false;
  int64_t last_slot_ = 0;    // frame slot of the last picture
  int64_t frame_ticks_ = 1;  // one frame in the track's time scale
  int64_t video_end_ = 0;
  int64_t highest_written_pts_ = -1;  // of the video packets in the file
  int64_t last_frame_duration_ = 1;   // track ticks; one frame unless extended

  int frame_size_ = 1024;
  std::vector<float> pending_;  // interleaved samples not yet encoded
  int64_t audio_position_ = 0;  // samples per channel given to the file so far, silence included
  int64_t audio_encoded_ = 0;   // samples per channel sent to the encoder

  // How far the written audio strays from its time stamps (encoder thread).
  AudioClockFollower clock_follower_;

  PendingError video_error_;
  PendingError audio_error_;
  // Last: destroyed (and so drained and joined) before the state it uses.
  std::optional<OrderedWorker<EncoderJob>> worker_;
};

}  // namespace

namespace {

double frames_1080p_per_second(uint32_t width, uint32_t height, uint32_t fps) {
  return double(width) * height / (1920.0 * 1080.0) * std::max<uint32_t>(fps, 1);
}

const PresetCost& preset_cost(const std::string& preset) {
  for (const PresetCost& p : kPresets) {
    if (preset == p.preset) return p;
  }
  return kPresets.front();  // slower presets than the table's: its most costly
}

}  // namespace

X264Settings choose_x264_settings(uint32_t width, uint32_t height, uint32_t fps, unsigned cores) {
  const double load = frames_1080p_per_second(width, height, fps);
  const double budget_ms = 1000.0 * std::max(cores, 1u) * 0.5;
  const PresetCost* chosen = &kPresets.back();
  for (const PresetCost& p : kPresets) {
    if (p.ms_per_1080p_frame * load <= budget_ms) {
      chosen = &p;
      break;
    }
  }
  X264Settings settings{chosen->preset, chosen->zerolatency};
  settings.threads = x264_threads(settings.preset, width, height, fps, cores);
  return settings;
}

int x264_threads(const std::string& preset, uint32_t width, uint32_t height, uint32_t fps, unsigned cores) {
  const double needed_cores =
      preset_cost(preset).ms_per_1080p_frame * frames_1080p_per_second(width, height, fps) / 1000;
  const auto wanted = std::max(static_cast<unsigned>(std::ceil(2 * needed_cores)), kMinX264Threads);
  return static_cast<int>(std::clamp(wanted, 2u, std::clamp(cores, 2u, kMaxX264Threads)));
}

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

MediaSinkFactory ffmpeg_media_sink_factory(FfmpegSinkOptions options) {
  // The encoders' progress lines would fill the diagnostics stream; their
  // failures reach the caller as error codes.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  return [options](const std::filesystem::path& path) -> Result<std::unique_ptr<MediaSink>, PlatformError> {
    AVFormatContext* raw = nullptr;
    int err = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr);
    if (err < 0 || !raw) return fail(av_error(err < 0 ? err : AVERROR(ENOMEM)));
    ffmpeg::OutputContext output(raw);
    // "file:" keeps a colon in the path from being read as a protocol.
    const std::string url = "file:" + path.string();
    err = avio_open(&output->pb, url.c_str(), AVIO_FLAG_WRITE);
    if (err < 0) return fail(av_error(err));
    return std::unique_ptr<MediaSink>(std::make_unique<FfmpegMediaSink>(std::move(output), options));
  };
}

}  // namespace vostrel
