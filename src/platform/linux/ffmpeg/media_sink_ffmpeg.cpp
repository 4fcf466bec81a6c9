#include "platform/linux/ffmpeg/media_sink_ffmpeg.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/ordered_worker.h"
#include "platform/linux/ffmpeg/aac_encoder.h"
#include "platform/linux/ffmpeg/audio_timeline.h"
#include "platform/linux/ffmpeg/encoder_queue.h"
#include "platform/linux/ffmpeg/ffmpeg_wrappers.h"
#include "platform/linux/ffmpeg/frame_pool.h"
#include "platform/linux/ffmpeg/mp4_muxer.h"
#include "platform/linux/ffmpeg/sink_time.h"
#include "platform/linux/ffmpeg/video_encoder.h"
#include "platform/linux/ffmpeg/x264_costs.h"
#include "platform/linux/ffmpeg/yuv_converter_libyuv.h"

namespace vostrel {
namespace {

using ffmpeg::av_error;
using ffmpeg::invalid;

// Whether the encoder stayed behind the frame rate for more than a moment
// during a recording: frames dropped for want of room over more than a
// second, at least 1 % of them. A lone stall (a page fault storm, another
// program's burst) is not a setting too heavy for the machine.
class EncoderBehind {
 public:
  void count(Admission admitted) {
    if (admitted == Admission::queued) ++queued_;
    if (admitted != Admission::full) return;
    const auto now = std::chrono::steady_clock::now();
    if (dropped_++ == 0) first_drop_ = now;
    last_drop_ = now;
  }
  bool stayed_behind() const {
    return queued_ > 0 && last_drop_ - first_drop_ > kMoment && dropped_ * 100 >= queued_ + dropped_;
  }
  // Frames offered per frame encoded.
  double shortfall() const { return double(queued_ + dropped_) / double(std::max<int64_t>(queued_, 1)); }

 private:
  static constexpr auto kMoment = std::chrono::seconds(1);
  int64_t queued_ = 0;
  int64_t dropped_ = 0;
  std::chrono::steady_clock::time_point first_drop_, last_drop_;
};

// Threads: declaring the streams, write_video's conversion and finalize run
// on the recording thread; encoding and muxing run on the encoder thread,
// which begin_writing starts and finalize (or the destructor) drains and ends.
class FfmpegMediaSink final : public MediaSink {
 public:
  FfmpegMediaSink(Mp4Muxer muxer, FfmpegSinkOptions options)
      : muxer_(std::move(muxer)), options_(std::move(options)) {}
  ~FfmpegMediaSink() override {
    // The encoder thread uses everything below: it ends first.
    if (worker_) worker_->finish();
  }

  SinkStatus add_video_stream(const VideoOutputType& type) override {
    if (type.width == 0 || type.height == 0 || type.width % 2 || type.height % 2 || type.fps == 0) {
      return fail(invalid("unsupported video output type"));
    }
    X264Settings x264 = options_.x264;
    if (x264.preset.empty()) {
      x264 = choose_x264_settings(type.width, type.height, type.fps, available_cores(), current_x264_costs());
    }
    if (SinkStatus s = video_.open(type, options_.hardware, x264, muxer_); !s) return s;
    // Only the sink's own choice of a preset learns from falling behind.
    if (options_.x264.preset.empty() && !video_.hardware()) chosen_preset_ = x264.preset;
    fps_ = type.fps;
    frame_interval_ = std::chrono::nanoseconds(1'000'000'000 / fps_);
    return {};
  }

  SinkStatus set_video_input(const VideoInputType& type) override {
    if (!video_.opened()) return fail(invalid("no video stream"));
    if (type.width == 0 || type.height == 0) return fail(invalid("unsupported video input type"));
    input_width_ = type.width;
    input_height_ = type.height;
    converter_.emplace(type.width, type.height, static_cast<uint32_t>(video_.width()),
                       static_cast<uint32_t>(video_.height()),
                       video_.hardware() ? YuvLayout::nv12 : YuvLayout::i420);
    pool_.emplace(video_.width(), video_.height(), video_.software_format());
    // The pictures that can be in flight at once (waiting, being encoded,
    // being converted), made now: a failing allocation shows in the set-up.
    return pool_->prepare(kEncoderQueueFrames + 2);
  }

  SinkStatus add_audio_stream(const AudioOutputType& type) override { return audio_.open(type, muxer_); }

  SinkStatus set_audio_input(const AudioInputType& type) override { return audio_.set_input(type); }

  SinkStatus begin_writing() override {
    if (!video_.has_stream() || !audio_.has_stream() || !converter_ || !audio_.ready())
      return fail(invalid("streams not declared"));
    if (SinkStatus s = muxer_.begin(video_timescale(fps_)); !s) return s;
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
    const Admission admitted =
        worker_->push_bounded(std::move(job), options_.wait_for_room ? kWaitForRoom : frame_interval_);
    if (admitted != Admission::queued) pool_->give(std::move(job.picture));
    behind_.count(admitted);
    if (std::optional<PlatformError> error = video_error_.take()) return fail(std::move(*error));
    if (admitted == Admission::full) return dropped_.count();
    if (admitted == Admission::closed) return fail(invalid("not writing"));
    return {};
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

    if (!video_.has_pictures()) keep(video_.encode_black_frame(*pool_));
    video_.extend_last_frame_to(timeline_.written_time());
    keep(video_.flush());
    // The audio track lasts at least as long as the video.
    keep(timeline_.pad_to(video_.end()));
    keep(audio_.flush());
    keep(muxer_.finish());
    if (!chosen_preset_.empty() && behind_.stayed_behind())
      note_x264_fell_behind(chosen_preset_, behind_.shortfall());
    return first;
  }

 private:
  // On the encoder thread, in the order the recording thread wrote.
  void run_job(EncoderJob& job) {
    if (job.picture) {
      timeline_.keep_up_with(job.timestamp);
      video_error_.keep(video_.encode(*job.picture, job.timestamp));
      pool_->give(std::move(job.picture));
    } else {
      audio_error_.keep(timeline_.write(job.samples, job.timestamp));
    }
  }

  // First: the encoders' packets go to it until they are gone.
  Mp4Muxer muxer_;
  FfmpegSinkOptions options_;
  VideoEncoder video_;
  AacEncoder audio_;
  AudioTimeline timeline_{audio_};
  std::optional<YuvConverter> converter_;
  std::optional<FramePool> pool_;
  uint32_t fps_ = 1;
  std::chrono::nanoseconds frame_interval_{1'000'000'000};
  DroppedFrames dropped_;
  EncoderBehind behind_;
  std::string chosen_preset_;  // the sink's own x264 choice; empty when fixed or VAAPI
  uint32_t input_width_ = 0;
  uint32_t input_height_ = 0;
  bool header_written_ = false;

  PendingError video_error_;
  PendingError audio_error_;
  // Last: destroyed (and so drained and joined) before the state it uses.
  std::optional<OrderedWorker<EncoderJob>> worker_;
};

}  // namespace

MediaSinkFactory ffmpeg_media_sink_factory(FfmpegSinkOptions options) {
  // The encoders' progress lines would fill the diagnostics stream; their
  // failures reach the caller as error codes.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  return [options](const std::filesystem::path& path) -> Result<std::unique_ptr<MediaSink>, PlatformError> {
    auto muxer = Mp4Muxer::open(path, options.after_finish_step);
    if (!muxer) return fail(muxer.take_error());
    return std::unique_ptr<MediaSink>(std::make_unique<FfmpegMediaSink>(std::move(*muxer), options));
  };
}

}  // namespace vostrel
